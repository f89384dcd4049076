// The agent as a process under a stand-in service manager: `rovuduv launch` with NOTIFY_SOCKET
// naming a test socket and a watchdog asked for through WATCHDOG_USEC, against an in-process
// control plane.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/signer.hpp"
#include "testing/notify_socket.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::NotifySocket;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;

TEST(ServiceEndToEndTest, AgentReportsReadinessStatusAndFeedsTheWatchdog) {
  const std::string binary = std::string(ROVUDUV_BINARY_DIR) + "/rovuduv";
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());

  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  ASSERT_TRUE(identity::Save({"notify-host", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());
  control::PingResponseEnvelope idle;
  idle.Interval = 1'000'000'000;
  const std::string reply = *SignedPingReply(**key, idle);
  thalon.SetHandler("/api/ping", [&](const RecordedRequest&) {
    return Answer{200, reply, "application/json"};
  });

  // Made before fork: the parent has threads, so the child only calls async-signal-safe
  // functions until exec.
  const std::string logPath = tmp.path() + "/agent.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool keep = true;
    for (const char* drop :
         {"KESTOR_", "KODO_", "PATH=", "CPUPROFILE", "NOTIFY_SOCKET=", "WATCHDOG_"}) {
      if (entry.rfind(drop, 0) == 0) keep = false;
    }
    if (keep) env.push_back(entry);
  }
  env.push_back("KESTOR_CFG_PATH=" + home);
  env.push_back("KESTOR_HOME=" + home);
  env.push_back("PATH=" + bin + ":/usr/bin:/bin");
  env.push_back("NOTIFY_SOCKET=" + socket.path());
  env.push_back("WATCHDOG_USEC=1000000");  // fed every half second
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string launch = "launch";
  char* argv[] = {const_cast<char*>(binary.c_str()), launch.data(), nullptr};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(home.c_str()) != 0) ::_exit(120);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(122);
  }
  ::close(logFd);

  // Bounded wait for the pinging agent's status and two feedings of its watchdog.
  std::vector<std::string> got;
  auto count = [&](const std::string& m) { return std::count(got.begin(), got.end(), m); };
  while (count("STATUS=ping loop operational") == 0 || count("WATCHDOG=1") < 2) {
    auto m = socket.Receive(std::chrono::seconds(60));
    if (!m) break;
    got.push_back(*m);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  const std::string log = ReadFile(logPath).ok() ? *ReadFile(logPath) : std::string();

  ASSERT_FALSE(got.empty()) << log;
  EXPECT_EQ(got.front(), "READY=1") << log;
  const auto waiting = std::find(
      got.begin(), got.end(), "STATUS=waiting for the control plane to accept device information");
  const auto operational = std::find(got.begin(), got.end(), "STATUS=ping loop operational");
  EXPECT_NE(waiting, got.end()) << log;
  EXPECT_NE(operational, got.end()) << log;
  EXPECT_LT(waiting, operational);
  EXPECT_GE(count("WATCHDOG=1"), 2) << log;
  for (const std::string& m : got) {
    EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1" || m.rfind("STATUS=", 0) == 0) << m;
  }
}

}  // namespace
}  // namespace rovuduv::runtime
