// The agent as a process: `rovuduv launch` against an in-process control plane, with a fake
// package tool on PATH and its folders in a temporary directory. Slow: it waits for the
// agent's real back-off (15 s after one refused device report) and the worker's poll.
#include <atomic>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;

constexpr const char* kFakeKodo = R"(#!/bin/sh
# A stand-in for the package tool: pulls nothing, runs "exe" by printing a log.
case "$1" in
  pull) echo "pulled $4" ;;
  exe|exec) echo "<KODOLOG>ran $4 $5</KODOLOG>" ;;
  *) echo "unknown command $1" >&2; exit 2 ;;
esac
)";

control::PingResponseEnvelope Envelope(int64_t jobId) {
  control::PingResponseEnvelope e;
  e.Command.JobId = jobId;
  e.Command.Package = "hello";
  e.Command.Function = "greet";
  e.Interval = 1'000'000'000;  // one second, so the test does not wait 15
  return e;
}

TEST(AgentEndToEndTest, ReportsPingsRunsAJobAndReturnsItsResult) {
  const std::string binary = std::string(ROVUDUV_BINARY_DIR) + "/rovuduv";
  ASSERT_TRUE(fs::exists(binary)) << binary;
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  // The spool lies apart from the configuration root and is made by the agent at start.
  const std::string spool = tmp.path() + "/spool";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", kFakeKodo, 0755).ok());

  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  ASSERT_TRUE(
      identity::Save({"e2e-host-uuid", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());

  thalon.Enqueue("/api/device/info", Answer{503, "not yet"});
  const std::string firstReply = *SignedPingReply(**key, Envelope(77));
  const std::string idleReply = *SignedPingReply(**key, Envelope(0));
  thalon.Enqueue("/api/ping", Answer{200, firstReply, "application/json"});
  // Once the result of job 77 is in, the same signed reply comes once more: a replay.
  std::atomic<int> replays{0};
  thalon.SetHandler("/api/ping", [&](const RecordedRequest& r) {
    static std::atomic<bool> delivered{false};
    if (r.body.find("\"JobId\":77") != std::string::npos) delivered = true;
    if (delivered && replays.fetch_add(1) == 0) return Answer{200, firstReply, "application/json"};
    return Answer{200, idleReply, "application/json"};
  });

  // Everything the child needs is made before fork: the parent has threads, so the child
  // only calls async-signal-safe functions until exec.
  const std::string logPath = tmp.path() + "/agent.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    for (const char* drop : {"KESTOR_", "KODO_", "PATH=", "CPUPROFILE"}) {
      if (entry.rfind(drop, 0) == 0) goto skip;
    }
    env.push_back(entry);
  skip:;
  }
  env.push_back("KESTOR_CFG_PATH=" + home);
  env.push_back("KESTOR_HOME=" + spool);
  env.push_back("PATH=" + bin + ":/usr/bin:/bin");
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

  // The result of job 77 comes back with a later ping. Bounded wait: 15 s of back-off, the
  // worker's 5 s poll, and one-second pings.
  bool returned = false;
  for (int i = 0; i < 60 && !returned; ++i) {
    for (const auto& r : thalon.RequestsTo("/api/ping")) {
      if (r.body.find("\"JobId\":77") != std::string::npos) returned = true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the agent ended early
    if (!returned) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The replay is answered by a few more pings.
  for (int i = 0; i < 10 && returned && replays.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  const std::string log = ReadFile(logPath).ok() ? *ReadFile(logPath) : std::string();

  EXPECT_TRUE(returned) << log;
  const auto infos = thalon.RequestsTo("/api/device/info");
  ASSERT_GE(infos.size(), 2u) << log;
  EXPECT_NE(infos[0].body.find("e2e-host-uuid"), std::string::npos);
  EXPECT_NE(log.find("KESTOR ERROR: cannot connect to thalon: "), std::string::npos) << log;
  EXPECT_NE(log.find("waiting 0.25 minutes before attempting again"), std::string::npos) << log;
  EXPECT_NE(log.find("KESTOR INFO: ping loop operational"), std::string::npos) << log;
  EXPECT_NE(log.find("KESTOR INFO: host ID is 'e2e-host-uuid'"), std::string::npos) << log;
  // No ping before the device information was accepted.
  const auto all = thalon.Requests();
  size_t accepted = 0, firstPing = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/device/info") accepted = i;
    if (all[i].path == "/api/ping" && firstPing == all.size()) firstPing = i;
  }
  EXPECT_LT(accepted, firstPing) << "replays " << replays.load();
  // The replayed job did not run again.
  EXPECT_NE(log.find("KESTOR WARNING: job 77 has already run on this host, the command is not "
                     "queued again"),
            std::string::npos)
      << log;
  const size_t started = log.find("starting job 77");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_EQ(log.find("starting job 77", started + 1), std::string::npos) << log;
  // The spool tree was made under the home root, the agent's alone.
  for (const char* sub : {"/data", "/data/process", "/data/submit", "/data/events"}) {
    struct stat st {};
    ASSERT_EQ(::stat((spool + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_TRUE(fs::exists(spool + "/data/finished_jobs"));
  EXPECT_TRUE(fs::is_empty(home + "/data/process"));
  for (const auto& r : thalon.RequestsTo("/api/ping")) {
    if (r.body.find("\"JobId\":77") == std::string::npos) continue;
    EXPECT_NE(r.body.find("\"Success\":true"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("ran hello greet"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace rovuduv::runtime

namespace rovuduv::runtime {
namespace {

// Starts `rovuduv launch` in `home` with `bin` first on the search path; its output goes to
// `logPath`. Everything the child needs is made before fork.
pid_t LaunchAgent(const std::string& home, const std::string& bin, const std::string& logPath) {
  const std::string binary = std::string(ROVUDUV_BINARY_DIR) + "/rovuduv";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool keep = true;
    for (const char* drop : {"KESTOR_", "KODO_", "PATH=", "CPUPROFILE"}) {
      if (entry.rfind(drop, 0) == 0) keep = false;
    }
    if (keep) env.push_back(entry);
  }
  env.push_back("KESTOR_CFG_PATH=" + home);
  env.push_back("KESTOR_HOME=" + home);
  env.push_back("PATH=" + bin + ":/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string launch = "launch";
  char* argv[] = {const_cast<char*>(binary.c_str()), launch.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(home.c_str()) != 0) ::_exit(120);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(122);
  }
  ::close(logFd);
  return pid;
}

// A tool that prints 100 MB: the job's log reaches the control plane byte for byte.
TEST(AgentEndToEndTest, LongOutputReachesTheControlPlaneByteForByte) {
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  constexpr size_t kBytes = 100'000'000;
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes and a line feed
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo",
                              "#!/bin/sh\ncase \"$1\" in\n  pull) ;;\n  *) yes " + line +
                                  " | head -c " + std::to_string(kBytes) + " ;;\nesac\n",
                              0755)
                  .ok());
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  ASSERT_TRUE(
      identity::Save({"e2e-host-uuid", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());
  thalon.Enqueue("/api/ping",
                 Answer{200, *SignedPingReply(**key, Envelope(78)), "application/json"});
  const std::string idleReply = *SignedPingReply(**key, Envelope(0));
  thalon.SetHandler("/api/ping", [&](const RecordedRequest&) {
    return Answer{200, idleReply, "application/json"};
  });

  const std::string logPath = tmp.path() + "/agent.log";
  const pid_t pid = LaunchAgent(home, bin, logPath);
  ASSERT_GT(pid, 0);
  std::string body;
  for (int i = 0; i < 120 && body.empty(); ++i) {
    for (const auto& r : thalon.RequestsTo("/api/ping")) {
      if (r.body.find("\"JobId\":78") != std::string::npos) body = r.body;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    if (body.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(body.empty()) << (ReadFile(logPath).ok() ? ReadFile(logPath)->substr(0, 2000) : "");

  // The expected text is built from the tool's rule: whole lines, then the cut last one.
  std::string log;
  log.reserve(kBytes + kBytes / 37 + 64);
  const std::string escapedLine = line + "\\n";
  const size_t whole = kBytes / (line.size() + 1);
  for (size_t i = 0; i < whole; ++i) log += escapedLine;
  log += line.substr(0, kBytes - whole * (line.size() + 1));
  const std::string head = "{\"result\":{\"JobId\":78,\"Success\":true,\"Log\":\"";
  const std::string afterLog = "\",\"Err\":\"\",\"Time\":\"";
  ASSERT_GE(body.size(), head.size() + log.size() + afterLog.size());
  EXPECT_TRUE(body.compare(0, head.size(), head) == 0) << body.substr(0, 200);
  EXPECT_TRUE(body.compare(head.size(), log.size(), log) == 0);
  EXPECT_TRUE(body.compare(head.size() + log.size(), afterLog.size(), afterLog) == 0)
      << body.substr(head.size() + log.size(), 100);
  EXPECT_TRUE(body.ends_with("\"}}\n")) << body.substr(body.size() - 100);
}

}  // namespace
}  // namespace rovuduv::runtime
