// The exporter inside the built agent: `rovuduv launch --cve-path ...` against an in-process
// control plane, with a fake package tool on PATH and its folders in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "support/fake_thalon.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace rovuduv::cve {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::TempDir;

// Its key is never used: these runs end before the first ping is answered.
constexpr char kUnusedKey[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n-----END PGP PUBLIC KEY BLOCK-----\n";

// One agent process with its output in a file.
class Agent {
 public:
  Agent(const TempDir& tmp, const FakeThalon& thalon, std::vector<std::string> flags)
      : logPath_(tmp / "agent.log") {
    const std::string binary = std::string(ROVUDUV_BINARY_DIR) + "/rovuduv";
    const std::string home = tmp / "home";
    const std::string bin = tmp / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    EXPECT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
    EXPECT_TRUE(identity::Save({"e2e-cve-host", thalon.url(), kUnusedKey}, home).ok());

    // Everything the child needs is made before fork: the parent has threads.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("KESTOR_") || entry.starts_with("KODO_") ||
          entry.starts_with("PATH=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("KESTOR_CFG_PATH=" + home);
    env.push_back("KESTOR_HOME=" + home);
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {binary, "launch"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(logFd, 0);

    pid_ = ::fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(home.c_str()) != 0) ::_exit(120);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(122);
    }
    ::close(logFd);
  }

  ~Agent() { Stop(); }

  // The exit status once it ended by itself within `limit`, else none.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Log() const {
    auto text = ReadFile(logPath_);
    return text.ok() ? *text : std::string();
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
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
