// The agent as a process: `rovuduv launch` against an in-process control plane, with a fake
// package tool on PATH and its folders in a temporary directory. Slow: it waits for the
// agent's real back-off (15 s after one refused device report) and the worker's poll.
#include <atomic>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/sanitizers.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::ReadText;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using rovuduv::testing::StartAgent;

constexpr const char* kFakeKodo = R"(#!/bin/sh
# A stand-in for the package tool: pulls nothing, runs "exe" by printing a log.
case "$1" in
  pull) echo "pulled $4" ;;
  exe|exec) echo "<KODOLOG>ran $4 $5 (pool size ${BOTAN_MLOCK_POOL_SIZE-unset})</KODOLOG>" ;;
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
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  // The spool lies apart from the configuration root and is made by the agent at start.
  const std::string spool = tmp.path() + "/spool";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", kFakeKodo, 0755).ok());

  auto key = SigningKey::Generate("thalon-test");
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

  const std::string logPath = tmp.path() + "/agent.log";
  auto agent = StartAgent(ROVUDUV_BINARY_DIR,
                          {.cfgRoot = home, .home = spool, .bin = bin, .logPath = logPath});
  ASSERT_TRUE(agent);

  // The result of job 77 comes back with a later ping. Bounded wait: 15 s of back-off, the
  // worker's 5 s poll, and one-second pings.
  bool returned = false;
  for (int i = 0; i < 60 * 20 && !returned; ++i) {
    for (const auto& r : thalon.RequestsTo("/api/ping")) {
      if (r.body.find("\"JobId\":77") != std::string::npos) returned = true;
    }
    if (agent->Status()) break;  // the agent ended early
    if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The replay is answered by a few more pings.
  for (int i = 0; i < 10 * 20 && returned && replays.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  agent->Stop(SIGTERM);
  const std::string log = ReadText(logPath);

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
    // The setting the agent gives its verification library at start is not passed on.
    EXPECT_NE(r.body.find("ran hello greet (pool size unset)"), std::string::npos) << r.body;
  }
}

// A tool that prints 100 MB (10 MB in a sanitized build, whose agent relays some ten times
// slower): the job's log reaches the control plane byte for byte.
TEST(AgentEndToEndTest, LongOutputReachesTheControlPlaneByteForByte) {
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  constexpr size_t kBytes = kSanitized ? 10'000'000 : 100'000'000;
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes and a line feed
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo",
                              "#!/bin/sh\ncase \"$1\" in\n  pull) ;;\n  *) yes " + line +
                                  " | head -c " + std::to_string(kBytes) + " ;;\nesac\n",
                              0755)
                  .ok());
  auto key = SigningKey::Generate("thalon-test");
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
  auto agent = StartAgent(ROVUDUV_BINARY_DIR, {.cfgRoot = home, .bin = bin, .logPath = logPath});
  ASSERT_TRUE(agent);
  std::string body;
  for (int i = 0; i < 120 * 20 && body.empty(); ++i) {
    for (const auto& r : thalon.RequestsTo("/api/ping")) {
      if (r.body.find("\"JobId\":78") != std::string::npos) body = r.body;
    }
    if (agent->Status()) break;
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  agent->Stop(SIGTERM);
  ASSERT_FALSE(body.empty()) << ReadText(logPath).substr(0, 2000);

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
