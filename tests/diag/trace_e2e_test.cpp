// `rovuduv launch --trace` as a process: the trace log it writes during construction and
// start, and how it ends when the trace log cannot be made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::diag {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::ReadText;
using rovuduv::testing::StartAgent;
using rovuduv::testing::WaitUntil;

constexpr const char* kFakeKodo = "#!/bin/sh\nexit 0\n";

struct AgentRun {
  int status = -1;  // exit status, or -1 when the agent was stopped by the test
  std::string output;
};

// Starts the built agent in `home` with `args` after "launch", and stops it once `done` holds
// (checked every 100 ms, for at most 20 s) unless it ends by itself first.
AgentRun Launch(const std::string& home, const std::vector<std::string>& args,
                const std::function<bool()>& done) {
  const std::string bin = home + "/bin";
  fs::create_directories(bin);
  EXPECT_TRUE(WriteFileAtomic(bin + "/kodo", kFakeKodo, 0755).ok());
  const std::string logPath = home + "/agent.out";
  auto agent = StartAgent(ROVUDUV_BINARY_DIR,
                          {.cfgRoot = home, .bin = bin, .flags = args, .logPath = logPath});
  AgentRun run;
  if (!agent) return run;
  bool ended = false;
  WaitUntil([&] { return (ended = agent->Status().has_value()) || done(); },
            std::chrono::seconds(20));
  if (ended && *agent->Status() >= 0) {
    run.status = *agent->Status();
  } else if (!ended) {
    agent->Stop(SIGTERM);
  }
  run.output = ReadText(logPath);
  return run;
}

// The lines of a trace log without their "YYYY/MM/DD HH:MM:SS " heads.
std::vector<std::string> TraceLines(const std::string& path) {
  auto text = ReadFile(path);
  std::vector<std::string> lines;
  if (!text.ok()) return lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_GT(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

class TraceLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(std::string(ROVUDUV_BINARY_DIR) + "/rovuduv"));
    ASSERT_TRUE(identity::Save({"trace-host", thalon_.url(), "unused key"}, tmp_.path()).ok());
  }
  std::string TracePath() const { return tmp_.path() + "/data/trace/kestor.log"; }
  bool Pinged() {
    if (thalon_.Count("/api/ping") == 0) return false;
    auto text = ReadFile(TracePath());
    return text.ok() && text->find("EXIT:  Ping\n") != std::string::npos;
  }

  testing::TempDir tmp_;
  FakeThalon thalon_;
};

TEST_F(TraceLaunchTest, TracesConstructionAndStartInOrder) {
  // A log left by an earlier run is rotated away at start.
  fs::create_directories(tmp_.path() + "/data/trace");
  ASSERT_TRUE(WriteFileAtomic(TracePath(), "earlier run\n", 0644).ok());
  AgentRun run = Launch(tmp_.path(), {"--trace"}, [&] { return Pinged(); });
  ASSERT_EQ(run.status, -1) << run.output;

  const std::vector<std::string> lines = TraceLines(TracePath());
  // Construction runs on one thread: its lines come first and exactly so.
  const std::vector<std::string> construction = {
      "[ 0]ENTER: commandExists",
      "[ 0]EXIT:  commandExists",
      "[ 0]ENTER: Load",
      "[ 0]EXIT:  Load",
      "[ 0]ENTER: NewCmdRequestWorker",
      "[ 1]  ENTER: NewWorker",
      "[ 1]  EXIT:  NewWorker",
      "[ 0]EXIT:  NewCmdRequestWorker",
      "[ 0]ENTER: NewThalon",
      "[ 1]  ENTER: Load",
      "[ 1]  EXIT:  Load",
      "[ 0]EXIT:  NewThalon",
  };
  ASSERT_GE(lines.size(), construction.size()) << run.output;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + construction.size()),
            construction);
  // From Start on, the event intake's threads run beside the main thread and share the depth:
  // the main thread's lines come in this order, at depths that include the others' open calls.
  const std::vector<std::string> start = {
      "ENTER: Start",
      "ENTER: updateDeviceInfo",
      "ENTER: UpdateDeviceInfo",
      "ENTER: addToken",
      "EXIT:  addToken",
      "EXIT:  UpdateDeviceInfo",
      "EXIT:  updateDeviceInfo",
      "ENTER: Start",
      "EXIT:  Start",
      "ENTER: ping",
      "ENTER: Ping",
      "EXIT:  Ping",
  };
  size_t next = 0;
  for (size_t i = construction.size(); i < lines.size() && next < start.size(); ++i) {
    if (lines[i].ends_with(start[next])) ++next;
  }
  EXPECT_EQ(next, start.size()) << "missing from here on: "
                                << start[std::min(next, start.size() - 1)];
  // The event cache folder is found as the forwarding loop begins, within Start: not before.
  const auto started = std::find_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("ENTER: Start"); });
  const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("ENTER: eventsDir");
  });
  EXPECT_NE(found, lines.end());
  EXPECT_LT(started, found);
  for (const char* op : {"newToken", "reverse", "peekJobResult", "peekJob", "lsJobs"}) {
    EXPECT_NE(std::find_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& l) { return l.ends_with(std::string("ENTER: ") + op); }),
              lines.end())
        << op;
  }

  // The earlier log, under today's dated name with the first number.
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path() + "/data/trace")) {
    const std::string name = e.path().filename().string();
    if (name == "kestor.log") continue;
    ++rotated;
    EXPECT_TRUE(name.starts_with("kestor.") && name.ends_with(".0001.log")) << name;
    EXPECT_EQ(*ReadFile(e.path().string()), "earlier run\n");
  }
  EXPECT_EQ(rotated, 1);
}

TEST_F(TraceLaunchTest, WithoutTraceNoTraceFolderIsMade) {
  AgentRun run = Launch(tmp_.path(), {}, [&] { return thalon_.Count("/api/ping") > 0; });
  ASSERT_EQ(run.status, -1) << run.output;
  EXPECT_GT(thalon_.Count("/api/ping"), 0u);
  EXPECT_TRUE(fs::exists(tmp_.path() + "/data/process"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/data/trace"));
}

TEST_F(TraceLaunchTest, TraceFolderThatCannotBeMadeEndsTheStart) {
  ASSERT_TRUE(WriteFileAtomic(tmp_.path() + "/data", "a file, not a folder", 0644).ok());
  AgentRun run = Launch(tmp_.path(), {"--trace"}, [] { return false; });
  EXPECT_EQ(run.status, 1) << run.output;
  // The folders are checked before the tracer is set up.
  EXPECT_NE(run.output.find("KESTOR ERROR: cannot create data path: open " + tmp_.path() +
                            "/data: not a directory\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(thalon_.Count(""), 0u);
}

TEST_F(TraceLaunchTest, TraceLogThatCannotBeOpenedEndsTheStart) {
  // "trace" is a file: the folder exists as far as a look at it goes, the log cannot be opened.
  fs::create_directories(tmp_.path() + "/data");
  ASSERT_TRUE(WriteFileAtomic(tmp_.path() + "/data/trace", "a file", 0644).ok());
  AgentRun run = Launch(tmp_.path(), {"--trace"}, [] { return false; });
  EXPECT_EQ(run.status, 1) << run.output;
  // The trace folder is checked with the others, before the tracer is set up.
  EXPECT_NE(run.output.find("KESTOR ERROR: cannot create trace path: open " + tmp_.path() +
                            "/data/trace: not a directory\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(thalon_.Count(""), 0u);
}

// Runs a shell command as the unprivileged user nobody.
void AsNobody(const std::string& command) {
  auto run = testing::RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "/bin/sh", "-c", command},
                                 {"PATH=/usr/bin:/bin"}, "/");
  ASSERT_EQ(run.status, 0) << command << ": " << run.output;
}

// A data folder that a local user can write to, whose "trace" is that user's link to a folder
// of theirs holding a kestor.log: the start ends, and root has renamed, made or written
// nothing there.
TEST_F(TraceLaunchTest, TraceLinkInAUsersDataFolderMakesRootTouchNothingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string data = tmp_.path() + "/data";
  const std::string theirs = tmp_.path() + "/theirs";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  AsNobody("printf 'their log\\n' > " + theirs + "/kestor.log && ln -s " + theirs + " " + data +
           "/trace");
  struct stat before;
  ASSERT_EQ(::stat((theirs + "/kestor.log").c_str(), &before), 0);

  AgentRun run = Launch(tmp_.path(), {"--trace"}, [] { return false; });
  EXPECT_EQ(run.status, 1) << run.output;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(theirs)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestor.log"});
  struct stat after;
  ASSERT_EQ(::stat((theirs + "/kestor.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*ReadFile(theirs + "/kestor.log"), "their log\n");
  EXPECT_EQ(thalon_.Count(""), 0u);
}

}  // namespace
}  // namespace rovuduv::diag
