// The agent as a process, killed with SIGKILL while a job runs whose tool has started a
// background process and a grandchild in a session of its own: none of them outlives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"
#include "testing/processes.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::Gone;
using rovuduv::testing::ReadText;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using rovuduv::testing::StartAgent;
using rovuduv::testing::WaitUntil;

// The stand-in package tool: "exe" writes its own process ID, starts `sleep 333` in the
// background (in its group, holding its output) and a grandchild that calls setsid, records
// their process IDs in $MARKS and then waits for them.
constexpr const char* kFakeKodo = R"(#!/bin/sh
case "$1" in
  pull) exit 0 ;;
esac
echo $$ > "$MARKS/tool.pid"
sleep 333 &
echo $! > "$MARKS/bg.pid"
setsid sh -c 'echo $$ > "$MARKS/sid.pid"; exec sleep 334' </dev/null >/dev/null 2>&1 &
wait
)";

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  std::ifstream in(path);
  if (!(in >> pid)) return 0;
  return pid;
}

TEST(ToolReaperEndToEndTest, NoProcessOfAJobOutlivesAKilledAgent) {
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  const std::string marks = tmp.path() + "/marks";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(settings::MakeDirs(marks).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", kFakeKodo, 0755).ok());
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  ASSERT_TRUE(identity::Save({"reaper-host", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());
  control::PingResponseEnvelope job;
  job.Command.JobId = 91;
  job.Command.Package = "p";
  job.Command.Function = "f";
  job.Interval = 1'000'000'000;
  thalon.Enqueue("/api/ping", Answer{200, *SignedPingReply(**key, job), "application/json"});

  const std::string logPath = tmp.path() + "/agent.log";
  auto agent =
      StartAgent(ROVUDUV_BINARY_DIR,
                 {.cfgRoot = home, .bin = bin, .env = {"MARKS=" + marks}, .logPath = logPath});
  ASSERT_TRUE(agent);
  // The worker polls every 5 s.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (ReadPid(marks + "/sid.pid") != 0 && ReadPid(marks + "/bg.pid") != 0) ||
               agent->Status();
      },
      std::chrono::seconds(30)))
      << ReadText(logPath);
  const pid_t tool = ReadPid(marks + "/tool.pid");
  const pid_t bg = ReadPid(marks + "/bg.pid");
  const pid_t sid = ReadPid(marks + "/sid.pid");
  ASSERT_GT(tool, 0);
  ASSERT_FALSE(Gone(bg));
  ASSERT_FALSE(Gone(sid));
  EXPECT_NE(::getsid(sid), ::getsid(tool));

  // The agent alone is killed, not its process group.
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  EXPECT_TRUE(agent->WaitExit(std::chrono::seconds(10)));
  const bool allGone =
      WaitUntil([&] { return Gone(tool) && Gone(bg) && Gone(sid); }, std::chrono::seconds(10));
  EXPECT_TRUE(Gone(tool)) << "tool " << tool;
  EXPECT_TRUE(Gone(bg)) << "sleep 333 " << bg;
  EXPECT_TRUE(Gone(sid)) << "the grandchild in its own session " << sid;
  if (!allGone) {
    for (pid_t p : {tool, bg, sid}) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace rovuduv::runtime
