// The exporter inside the built agent: `rovuduv launch --cve-path ...` against an in-process
// control plane, with a fake package tool on PATH and its folders in a temporary directory.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::cve {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::Process;
using rovuduv::testing::ReadText;
using rovuduv::testing::StartAgent;
using rovuduv::testing::TempDir;

// Its key is never used: these runs end before the first ping is answered.
constexpr char kUnusedKey[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n-----END PGP PUBLIC KEY BLOCK-----\n";

// One agent process with its output in a file.
class Agent {
 public:
  Agent(const TempDir& tmp, const FakeThalon& thalon, std::vector<std::string> flags)
      : logPath_(tmp / "agent.log") {
    const std::string home = tmp / "home";
    const std::string bin = tmp / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    EXPECT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
    EXPECT_TRUE(identity::Save({"e2e-cve-host", thalon.url(), kUnusedKey}, home).ok());
    process_ = StartAgent(ROVUDUV_BINARY_DIR,
                          {.cfgRoot = home, .bin = bin, .flags = flags, .logPath = logPath_});
    EXPECT_TRUE(process_);
  }

  // The exit status once it ended by itself within `limit`, else none.
  std::optional<int> WaitExit(std::chrono::seconds limit) { return process_->WaitExit(limit); }
  void Stop() { process_->Stop(SIGTERM); }
  std::string Log() const { return ReadText(logPath_); }

 private:
  std::string logPath_;
  std::unique_ptr<Process> process_;
};

TEST(CveEndToEndTest, ReportsPresentAtLaunchGoUpBeforeTheDeviceInformation) {
  TempDir tmp;
  FakeThalon thalon;
  const std::string reports = tmp / "reports";
  fs::create_directories(reports);
  std::ofstream(reports + "/a.json") << "[]";
  std::ofstream(reports + "/b.JSON") << "[]";

  Agent agent(tmp, thalon, {"--cve-path", reports, "--cve-up-delay", "1"});
  ASSERT_TRUE(thalon.WaitForCount("/api/device/info", 1, std::chrono::seconds(20))) << agent.Log();
  agent.Stop();

  const auto all = thalon.Requests();
  std::vector<std::string> order;
  for (const auto& r : all) {
    if (r.path != "/") order.push_back(r.path);
  }
  ASSERT_GE(order.size(), 2u) << agent.Log();
  EXPECT_EQ(order[0], "/cve/upload");
  EXPECT_EQ(order[1], "/api/device/info");
  const auto uploads = thalon.RequestsTo("/cve/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "{\"host_uuid\":\"e2e-cve-host\",\"report\":\"W10=\"}\n");
  EXPECT_FALSE(fs::exists(reports + "/a.json"));
  EXPECT_TRUE(fs::exists(reports + "/b.JSON"));
  const std::string log = agent.Log();
  EXPECT_NE(log.find("KODO INFO: staggering publication by 0s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("KESTOR INFO: watching for new CVE (*.json) reports at " + reports + "\n"),
            std::string::npos)
      << log;
}

TEST(CveEndToEndTest, LargestDelayOfZeroStopsTheStartWithStatusOne) {
  TempDir tmp;
  FakeThalon thalon;
  const std::string reports = tmp / "reports";
  Agent agent(tmp, thalon, {"--cve-path", reports, "--cve-up-delay", "0"});
  const std::optional<int> status = agent.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << agent.Log();
  EXPECT_EQ(*status, 1);
  const std::string log = agent.Log();
  EXPECT_NE(log.find("KESTOR ERROR: cannot start CVE exporter: invalid CVE upload delay 0: "
                     "--cve-up-delay must be from 1 to 153722867 minutes\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(thalon.Count("/api/device/info"), 0u);
  EXPECT_FALSE(fs::exists(reports));
}

}  // namespace
}  // namespace rovuduv::cve
