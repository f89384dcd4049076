// The agent as a process against folders that another local user could write: the start is
// refused, or what is put in place after the start is never reached.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "jobs/cmd_info.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"
#include "testing/as_nobody.hpp"

namespace rovuduv::runtime {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::AsNobody;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::kNobody;
using rovuduv::testing::ReadText;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using rovuduv::testing::StartAgent;
using rovuduv::testing::WaitUntil;

constexpr const char* kFakeKodo = R"(#!/bin/sh
case "$1" in
  pull) ;;
  *) echo "<KODOLOG>ran $4 $5</KODOLOG>" ;;
esac
)";

// The way into the agent's home through a folder of another user: refused at start, with
// the command that mends it, before anything is made below that folder.
TEST(AgentFoldersTest, AHomeInAnotherUsersFolderIsRefusedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test::TempDir tmp;
  const std::string cfg = tmp.path() + "/cfg";
  const std::string theirs = tmp.path() + "/theirs";
  ASSERT_TRUE(settings::MakeDirs(cfg).ok());
  ASSERT_TRUE(settings::MakeDirs(theirs).ok());
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const std::string logPath = tmp.path() + "/agent.log";
  auto agent = StartAgent(
      ROVUDUV_BINARY_DIR,
      {.cfgRoot = cfg, .home = theirs + "/kestor", .bin = tmp.path(), .logPath = logPath});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->WaitExit(std::chrono::seconds(20)), 1);
  const std::string log = ReadText(logPath);
  EXPECT_NE(log.find("KESTOR ERROR: folder " + theirs + " above the data folder " + theirs +
                     "/kestor/data is owned by user 65534, not by root or the agent's user 0; "
                     "run \"chown 0 " +
                     theirs + "\"\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(theirs + "/kestor"));
}

// With tracing, the trace folder is checked before the tracer opens its log: a link under its
// name ends the start, and nothing is written where it leads.
TEST(AgentFoldersTest, ATraceFolderThatIsALinkGetsNoLog) {
  test::TempDir tmp;
  const std::string cfg = tmp.path() + "/cfg";
  const std::string elsewhere = tmp.path() + "/elsewhere";
  ASSERT_TRUE(settings::MakeDirs(cfg + "/data").ok());
  ASSERT_TRUE(settings::MakeDirs(elsewhere).ok());
  fs::create_directory_symlink(elsewhere, cfg + "/data/trace");
  const std::string logPath = tmp.path() + "/agent.log";
  auto agent =
      StartAgent(ROVUDUV_BINARY_DIR,
                 {.cfgRoot = cfg, .bin = tmp.path(), .flags = {"--trace"}, .logPath = logPath});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->WaitExit(std::chrono::seconds(20)), 1);
  const std::string log = ReadText(logPath);
  EXPECT_NE(log.find("KESTOR ERROR: cannot create trace path: " + cfg +
                     "/data/trace is a symbolic link, not a folder\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

control::PingResponseEnvelope Envelope(int64_t jobId) {
  control::PingResponseEnvelope e;
  e.Command.JobId = jobId;
  e.Command.Package = "hello";
  e.Command.Function = "greet";
  e.Interval = 1'000'000'000;
  return e;
}

// The running agent's data folder is renamed aside and another user plants a new one with a
// job in it: the agent never runs that job, and goes on with its own folder.
TEST(AgentFoldersTest, AJobPlantedInASwappedDataFolderNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", kFakeKodo, 0755).ok());
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  ASSERT_TRUE(
      identity::Save({"e2e-host-uuid", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());
  const std::string jobReply = *SignedPingReply(**key, Envelope(78));
  const std::string idleReply = *SignedPingReply(**key, Envelope(0));
  std::atomic<bool> swapped{false};
  std::atomic<bool> sent{false};
  thalon.SetHandler("/api/ping", [&](const RecordedRequest&) {
    if (swapped && !sent.exchange(true)) return Answer{200, jobReply, "application/json"};
    return Answer{200, idleReply, "application/json"};
  });

  const std::string logPath = tmp.path() + "/agent.log";
  auto agent = StartAgent(ROVUDUV_BINARY_DIR, {.cfgRoot = home, .bin = bin, .logPath = logPath});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadText(logPath).find("ping loop operational") != std::string::npos; },
      std::chrono::seconds(30)))
      << ReadText(logPath);

  // Root swaps the folder (the checks at start keep another user from doing so) and gives
  // the new one to nobody, who plants a job in it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  fs::rename(home + "/data", home + "/data.aside");
  ASSERT_EQ(::mkdir((home + "/data").c_str(), 0755), 0);
  ASSERT_EQ(::chown((home + "/data").c_str(), kNobody, kNobody), 0);
  const std::string planted = home + "/data/process/job_99.job";
  jobs::CmdInfo evil;
  evil.JobId = 99;
  evil.Package = "evil";
  evil.Function = "greet";
  ASSERT_TRUE(AsNobody([&] {
    if (::mkdir((home + "/data/process").c_str(), 0755) != 0) return false;
    std::ofstream(planted) << jobs::ToJson(evil);
    return fs::exists(planted);
  }));
  swapped = true;

  // Job 78 comes with a ping and its result goes back: the worker polled the spool since.
  const bool returned = WaitUntil(
      [&] {
        for (const auto& r : thalon.RequestsTo("/api/ping")) {
          if (r.body.find("\"JobId\":78") != std::string::npos) return true;
        }
        return agent->Status().has_value();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  agent->Stop(SIGTERM);
  const std::string log = ReadText(logPath);
  EXPECT_TRUE(returned) << log;
  EXPECT_NE(log.find("starting job 78"), std::string::npos) << log;
  EXPECT_EQ(log.find("starting job 99"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(home + "/data/job_99.started"));
  EXPECT_FALSE(fs::exists(home + "/data/submit"));
  EXPECT_TRUE(fs::exists(home + "/data.aside/finished_jobs"));
}

}  // namespace
}  // namespace rovuduv::runtime
