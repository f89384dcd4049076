// The exporter inside the built agent: `rovuduv launch --cve-path ...` against an in-process
// control plane, with a fake package tool on PATH and its folders in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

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
using rovuduv::testing::RunProgram;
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
  pid_t pid() const { return process_->pid(); }
  std::string Log() const { return ReadText(logPath_); }

 private:
  std::string logPath_;
  std::unique_ptr<Process> process_;
};

// Sets a file's last change a minute back: a report that has stood still since.
void Age(const std::string& path) {
  const struct timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The peak resident size of a running process, in bytes (its VmHWM).
size_t PeakRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Runs a shell command as the unprivileged user nobody.
void AsNobody(const std::string& command) {
  auto run = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "/bin/sh", "-c", command},
                        {"PATH=/usr/bin:/bin"}, "/");
  ASSERT_EQ(run.status, 0) << command << ": " << run.output;
}

TEST(CveEndToEndTest, ReportsPresentAtLaunchGoUpBeforeTheDeviceInformation) {
  TempDir tmp;
  FakeThalon thalon;
  const std::string reports = tmp / "reports";
  fs::create_directories(reports);
  std::ofstream(reports + "/a.json") << "[]";
  std::ofstream(reports + "/b.JSON") << "[]";
  Age(reports + "/a.json");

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

// What an unprivileged user can plant in a CVE folder of their own: a FIFO, a link to a
// secret, a sparse file far beyond the size bound. None of it stops the start, none of it
// goes up, none of it is removed, and the user's real report goes up.
TEST(CveEndToEndTest, WhatAnUnprivilegedUserPlantsIsSetAsideAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  FakeThalon thalon;
  const std::string reports = tmp / "reports";
  fs::create_directories(reports);
  ASSERT_EQ(::chown(reports.c_str(), 65534, 65534), 0);
  AsNobody("cd " + reports +
           " && mkfifo a.json && ln -s /etc/shadow b.json && truncate -s 256M c.json"
           " && printf '{}' > d.json && touch -d '1 minute ago' d.json");

  Agent agent(tmp, thalon, {"--cve-path", reports, "--cve-up-delay", "1"});
  ASSERT_TRUE(thalon.WaitForCount("/api/device/info", 1, std::chrono::seconds(20))) << agent.Log();
  const size_t peak = PeakRss(agent.pid());
  agent.Stop();

  const auto uploads = thalon.RequestsTo("/cve/upload");
  ASSERT_EQ(uploads.size(), 1u) << agent.Log();
  EXPECT_EQ(uploads[0].body, "{\"host_uuid\":\"e2e-cve-host\",\"report\":\"e30=\"}\n");
  EXPECT_FALSE(fs::exists(reports + "/d.json"));
  for (const char* kept : {"a.json", "b.json", "c.json"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(reports + "/" + kept))) << kept;
  }
  // Reading the sparse file would take its 256 MiB at least; the agent itself (with the
  // sanitizers' shadow memory, too) stays far below half of that.
  EXPECT_LT(peak, size_t{128} << 20) << "the sparse file was read";
  const std::string log = agent.Log();
  for (const std::string& line : {
           "KESTOR ERROR: cannot submit CVE report: open " + reports +
               "/a.json: not a regular file, set aside until it changes\n",
           "KESTOR ERROR: cannot submit CVE report: open " + reports +
               "/b.json: too many levels of symbolic links, set aside until it changes\n",
           "KESTOR ERROR: cannot submit CVE report: read " + reports +
               "/c.json: larger than 67108864 bytes, set aside until it changes\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The memory one upload costs, measured on the running agent: its peak resident size with a
// large report against its peak without one.
TEST(CveEndToEndTest, OneUploadCostsAtMostTwiceItsBase64Size) {
  static constexpr size_t kReport = size_t{60} << 20;
  static constexpr size_t kBase64 = (kReport + 2) / 3 * 4;
  const auto peakOfAStart = [](bool withReport) -> size_t {
    TempDir tmp;
    FakeThalon thalon;
    const std::string reports = tmp / "reports";
    fs::create_directories(reports);
    if (withReport) {
      std::string bytes(kReport, '\0');
      std::mt19937_64 random(7);
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
      }
      std::ofstream(reports + "/large.json", std::ios::binary) << bytes;
      Age(reports + "/large.json");
    }
    Agent agent(tmp, thalon, {"--cve-path", reports, "--cve-up-delay", "1"});
    EXPECT_TRUE(thalon.WaitForCount("/api/device/info", 1, std::chrono::seconds(60)))
        << agent.Log();
    const size_t peak = PeakRss(agent.pid());
    agent.Stop();
    if (withReport) {
      const auto uploads = thalon.RequestsTo("/cve/upload");
      EXPECT_EQ(uploads.size(), 1u) << agent.Log();
      if (!uploads.empty()) {
        EXPECT_GT(uploads[0].body.size(), kBase64);
      }
    }
    return peak;
  };
  const size_t idle = peakOfAStart(false);
  const size_t uploading = peakOfAStart(true);
  ASSERT_GT(idle, 0u);
  EXPECT_LE(uploading - std::min(uploading, idle), 2 * kBase64)
      << "peak " << uploading << " bytes against " << idle << " without the report";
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
