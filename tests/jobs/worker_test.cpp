#include "jobs/worker.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/heartbeat.hpp"
#include "settings/paths.hpp"
#include "test_util.hpp"

namespace rovuduv::jobs {
namespace {

using namespace std::chrono;
using testing::CaptureSink;
using testing::FakeClock;
using testing::FakeSyslog;
using testing::FaultyFileSystem;
using testing::FileExists;
using testing::ReadText;
using testing::ScopedEnv;
using testing::SetMtime;
using testing::TempDir;
using testing::WriteText;

CmdInfo Cmd(int64_t id, std::string package = "pkg", std::string function = "fn") {
  CmdInfo c;
  c.JobId = id;
  c.Package = std::move(package);
  c.Function = std::move(function);
  return c;
}

// A Runnable that records the commands it gets and answers with the test's output.
class FakeRun {
 public:
  RunOutput operator()(const std::any& data) {
    std::lock_guard lock(mu_);
    const CmdInfo* cmd = std::any_cast<CmdInfo>(&data);
    ids_.push_back(cmd != nullptr ? cmd->JobId : -999);
    if (during_) during_();
    return output_;
  }
  void Answer(std::string text, Status status = Status::Ok()) {
    std::lock_guard lock(mu_);
    output_ = RunOutput{std::move(text), std::move(status)};
  }
  void During(std::function<void()> fn) { during_ = std::move(fn); }
  void AnswerFile(std::string path) {
    std::lock_guard lock(mu_);
    output_.outputFile = std::move(path);
  }
  std::vector<int64_t> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  RunOutput output_;
  std::vector<int64_t> ids_;  // guarded by mu_
  std::function<void()> during_;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    std::filesystem::create_directories(root / "process");
    std::filesystem::create_directories(root / "submit");
    clock.Set(system_clock::time_point(sys_days{2024y / May / 6} + 11h + 500ms));
  }

  // A worker on the spool under `at` (the test's folder when empty).
  std::unique_ptr<Worker> MakeWorker(FakeClock* c = nullptr, FileSystem* fs = nullptr,
                                     service::Pulse pulse = {}, const std::string& at = "") {
    WorkerOptions o;
    o.dirs =
        SpoolDirs::Under(at.empty() ? root.path() : at, fs != nullptr ? *fs : RealFileSystem());
    o.pulse = pulse;
    o.clock = c != nullptr ? c : &clock;
    o.syslog = &syslog;
    o.agentEnv = [this] { return agentEnv; };
    return NewWorker([this](const std::any& d) { return run(d); }, std::move(o));
  }
  std::string process(const std::string& name) const { return root / ("process/" + name); }
  std::string submit(const std::string& name) const { return root / ("submit/" + name); }
  std::string data(const std::string& name) const { return root / name; }
  JobResult StoredResult(int64_t id) const {
    auto r = ParseJobResult(ReadText(submit(ResultFileName(id))));
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : JobResult{};
  }

  TempDir root;
  FakeClock clock;
  FakeSyslog syslog;
  FakeRun run;
  CaptureSink sink;
  std::vector<std::string> agentEnv = {"HOME=/home/agent"};
  ScopedEnv debugOff{"KESTOR_DEBUG", std::nullopt};
};

TEST_F(WorkerTest, NewWorkerIsStoppedAndSecondStartOnlyPrints) {
  FakeClock parked;
  parked.Block();
  auto w = MakeWorker(&parked);
  EXPECT_EQ(w->status(), workerStatus::Stopped);
  EXPECT_EQ(static_cast<int>(workerStatus::Idle), 0);
  EXPECT_EQ(static_cast<int>(workerStatus::Busy), 1);
  EXPECT_EQ(static_cast<int>(workerStatus::Stopped), 2);
  w->Start();
  EXPECT_EQ(w->status(), workerStatus::Idle);
  ASSERT_TRUE(parked.WaitForSleeps(1));
  w->Start();
  EXPECT_NE(sink.out().find("KESTOR INFO: worker has already started\n"), std::string::npos);
  w.reset();  // the loop stops at its wait
  EXPECT_EQ(parked.sleeps().size(), 1u);
  EXPECT_EQ(parked.sleeps()[0], Worker::kPollInterval);
}

TEST_F(WorkerTest, SuccessfulJobStoresResultAndLeavesOnlyIt) {
  ScopedEnv tz("TZ", "XST-1");  // one hour east of UTC, no daylight saving
  ::tzset();
  auto w = MakeWorker();
  w->AddJob(Cmd(5));
  run.Answer("noise\nKODO INFO x <KODOLOG>the log</KODOLOG> tail\n");
  workerStatus seen = workerStatus::Stopped;
  run.During([&] { seen = w->status(); });
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(seen, workerStatus::Busy);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{5});
  EXPECT_EQ(
      ReadText(submit("job_5.result")),
      R"({"JobId":5,"Success":true,"Log":"the log","Err":"","Time":"2024-05-06T12:00:00.5+01:00"})");
  EXPECT_FALSE(FileExists(process("job_5.job")));
  EXPECT_FALSE(FileExists(data("job_5.started")));
  EXPECT_FALSE(FileExists(data("job_5.submitted")));
  EXPECT_NE(sink.out().find("KESTOR INFO: starting job 5: 'pkg'=>'fn'\n"), std::string::npos);
  EXPECT_NE(sink.out().find("KESTOR INFO: job 5 was successful\n"), std::string::npos);
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);  // nothing left
  ::unsetenv("TZ");
  ::tzset();
}

struct FailureCase {
  const char* name;
  std::function<CmdInfo()> cmd;
  std::vector<std::string> agentEnv;
  std::string error;
  std::string stored;
};

class WorkerFailure : public WorkerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailure, MasksTheRegistryPasswordInLineAndStoredErr) {
  const FailureCase& c = GetParam();
  agentEnv = c.agentEnv;
  auto w = MakeWorker();
  w->AddJob(c.cmd());
  run.Answer("out", MakeError(c.error));
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  JobResult r = StoredResult(1);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Err, c.stored);
  EXPECT_EQ(r.Log, "out");
  EXPECT_NE(sink.out().find("KESTOR INFO: job 1 has failed: " + c.stored + "\n"), std::string::npos)
      << sink.out();
}

CmdInfo WithSecret(std::string name, std::string value) {
  CmdInfo c = Cmd(1);
  c.Input.emplace();
  c.Input->Secret.push_back({std::move(name), "", std::move(value), false});
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerFailure,
    ::testing::Values(
        FailureCase{"SecretPassword",
                    [] { return WithSecret("KODO_REG_PASS", "s3cr"); },
                    {},
                    "run command failed: 'kodo exe -u u:s3cr pkg fn'- s3cr",
                    "run command failed: 'kodo exe -u u:xxx pkg fn'- xxx"},
        FailureCase{"NoPasswordLeavesTextUnchanged",
                    [] { return Cmd(1); },
                    {},
                    "run command failed: 'kodo exe -u : pkg fn'",
                    "run command failed: 'kodo exe -u : pkg fn'"},
        FailureCase{"PasswordFromAgentEnvironment",
                    [] { return Cmd(1); },
                    {"KODO_REG_PASS=agentpw"},
                    "-u me:agentpw",
                    "-u me:xxx"},
        // The runner uses KODO_REG_PASS of the job environment: a secret named in other letter
        // case and the inherited value must both be masked.
        FailureCase{"LowerCaseSecretAndInheritedValue",
                    [] { return WithSecret("kodo_reg_pass", "lower"); },
                    {"KODO_REG_PASS=agentpw"},
                    "-u me:agentpw lower",
                    "-u me:xxx xxx"},
        // A secret value expanded from a placeholder reaches the command line expanded.
        FailureCase{"ExpandedSecretValue",
                    [] { return WithSecret("KODO_REG_PASS", "${PW}"); },
                    {"PW=expanded"},
                    "-u me:expanded",
                    "-u me:xxx"},
        // A failure is never stored as a success.
        FailureCase{
            "EmptyErrorText", [] { return Cmd(1); }, {}, "", "job failed without an error text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, GetPassTakesFirstSecretInAnyCaseElseTheJobEnvironment) {
  agentEnv = {"KODO_REG_PASS=agentpw"};
  auto w = MakeWorker();
  CmdInfo c = WithSecret("Kodo_Reg_Pass", "first");
  c.Input->Secret.push_back({"KODO_REG_PASS", "", "second", false});
  EXPECT_EQ(w->getPass(c), "first");
  EXPECT_EQ(w->getPass(Cmd(1)), "agentpw");
  CmdInfo runtime = Cmd(1);
  runtime.Runtime = true;
  EXPECT_EQ(w->getPass(runtime), "");
  CmdInfo empty = WithSecret("KODO_REG_PASS", "");
  EXPECT_EQ(w->getPass(empty), "");
}

TEST_F(WorkerTest, UndecodableJobFileWithIdIsReportedAsFailedAndGone) {
  auto w = MakeWorker();
  WriteText(process("job_42.job"), "not json");
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_TRUE(run.ids().empty());
  JobResult r = StoredResult(42);
  EXPECT_EQ(r.JobId, 42);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Log, "");
  EXPECT_TRUE(
      r.Err.starts_with("cannot unmarhsal file 'job_42.job', possibly due to a corruption: "))
      << r.Err;
  EXPECT_FALSE(FileExists(process("job_42.job")));
  EXPECT_NE(sink.err().find("KESTOR ERROR: kestor could not read the next job to process from the "
                            "local queue, possibly due to the file 'job_42.job' being corrupted: "),
            std::string::npos);
}

TEST_F(WorkerTest, UndecodableFileWhoseNameIsNotTheIdsIsReportedOnce) {
  auto w = MakeWorker();
  WriteText(process("job_0042.job"), "not json");
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_FALSE(FileExists(process("job_0042.job")));
  EXPECT_TRUE(FileExists(submit("job_42.result")));
  EXPECT_TRUE(syslog.lines().empty()) << syslog.lines()[0];
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
}

TEST_F(WorkerTest, UndecodableFileWithoutIdIsRemovedWithSystemLogLine) {
  auto w = MakeWorker();
  WriteText(process("job_x.job"), "not json");
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_FALSE(FileExists(process("job_x.job")));
  EXPECT_EQ(syslog.lines(),
            std::vector<std::string>{"forcedly removed file job_x.job from local queue, "
                                     "due to being unable to read it to avoid retrying\n"});
  EXPECT_TRUE(std::filesystem::is_empty(root / "submit"));
}

TEST_F(WorkerTest, FailedRemovalOfUnreadableFileWaitsAndLogsNothing) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Unlink, "job_x.job", EACCES);
  auto w = MakeWorker(nullptr, &faulty);
  WriteText(process("job_x.job"), "not json");
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
  EXPECT_TRUE(syslog.lines().empty());
  EXPECT_TRUE(FileExists(process("job_x.job")));
}

TEST_F(WorkerTest, JobsRunOldestFirstBackToBack) {
  auto w = MakeWorker();
  w->AddJob(Cmd(2));
  w->AddJob(Cmd(1));
  SetMtime(process("job_2.job"), 1000);
  SetMtime(process("job_1.job"), 2000);
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), (std::vector<int64_t>{2, 1}));
}

TEST_F(WorkerTest, LoopRunsWaitingJobsWithoutPause) {
  FakeClock parked;
  parked.Block();
  auto w = MakeWorker(&parked);
  w->AddJob(Cmd(2));
  w->AddJob(Cmd(1));
  SetMtime(process("job_2.job"), 1000);
  SetMtime(process("job_1.job"), 2000);
  w->Start();
  ASSERT_TRUE(parked.WaitForSleeps(1));
  EXPECT_EQ(run.ids(), (std::vector<int64_t>{2, 1}));
  w.reset();
  // The only pause came after both jobs, when the spool was empty.
  EXPECT_EQ(parked.sleeps(), std::vector<nanoseconds>{Worker::kPollInterval});
}

// An error that leaves the spool as it was must not make the loop spin: it waits its poll
// interval before looking again.
TEST_F(WorkerTest, LoopWaitsPollIntervalAfterUnreadableJobFile) {
  FakeClock parked;
  parked.Block();
  auto w = MakeWorker(&parked);
  WriteText(process("job_4.job"), "");
  w->Start();
  ASSERT_TRUE(parked.WaitForSleeps(1));
  w.reset();
  EXPECT_EQ(parked.sleeps(), std::vector<nanoseconds>{Worker::kPollInterval});
  const std::string err = sink.err();
  const std::string line = "KESTOR ERROR: cannot list jobs: job file job_4.job is empty\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos)
      << "looked again without waiting";
  EXPECT_TRUE(FileExists(process("job_4.job")));
}

// A job that ran is never run again for want of its result: storing is tried again after
// 1, 2, 4 ... seconds until it works (here, once the disk has room again), and the loop
// keeps reporting to its heartbeat all the while, so a watchdog does not end the agent.
TEST_F(WorkerTest, ResultThatCannotBeStoredIsKeptAndStoredLater) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Write, ".tmp-job_5.result", ENOSPC, 3);
  std::chrono::steady_clock::time_point now{};
  service::Board board([&] { return now; });
  std::vector<std::string> overdue;
  clock.OnSleepFor([&](nanoseconds d) {
    now += d;  // the whole wait passes
    if (auto late = board.Overdue()) overdue.push_back(*late);
  });
  auto w = MakeWorker(nullptr, &faulty, board.Add("worker", 500ms));
  w->AddJob(Cmd(5));
  run.Answer("<KODOLOG>done</KODOLOG>");
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{1s, 2s, 4s}));
  auto lines = syslog.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("cannot persist result for Job Id = 5: ")) << lines[0];
  const std::string err = sink.err();
  size_t count = 0;
  for (size_t at = 0; (at = err.find("KESTOR ERROR: cannot persist result for Job Id = 5: ", at)) !=
                      std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << err;
  EXPECT_NE(err.find("the job is not run again, storing its result is tried again in 4s"),
            std::string::npos)
      << err;
  EXPECT_TRUE(overdue.empty()) << overdue[0];
  EXPECT_EQ(StoredResult(5).Log, "done");
  EXPECT_FALSE(FileExists(process("job_5.job")));
  EXPECT_FALSE(FileExists(data("job_5.ran")));
  EXPECT_FALSE(FileExists(data("job_5.submitted")));
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{5}) << "run once only";
  EXPECT_EQ(w->status(), workerStatus::Stopped);  // driven by hand, never started
}

// The tool's output comes in a file: the log is found in it and stored, the file removed.
TEST_F(WorkerTest, OutputFileBecomesTheStoredLogAndIsRemoved) {
  const std::string output = root / ".tmp-job_6.output";  // in the spool's data folder
  const std::string pad(100000, 'x');
  ScopedEnv tz("TZ", "UTC0");
  WriteText(output, pad + "\nnoise <KODOLOG>the <log> & more</KODOLOG> tail\n" + pad);
  auto w = MakeWorker();
  w->AddJob(Cmd(6));
  run.Answer("");
  run.AnswerFile(".tmp-job_6.output");
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_FALSE(FileExists(output));
  EXPECT_EQ(ReadText(submit("job_6.result")),
            "{\"JobId\":6,\"Success\":true,\"Log\":\"the \\u003clog\\u003e \\u0026 more\","
            "\"Err\":\"\",\"Time\":\"2024-05-06T11:00:00.5Z\"}");
}

// An output file that cannot be read or removed at once is not left behind: it goes once the
// file system lets it, with one line for each failure.
TEST_F(WorkerTest, OutputFileThatFailsIsRemovedAllTheSame) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Open, ".tmp-job_7.output", EMFILE, 1);
  faulty.Fail(FaultyFileSystem::Call::Unlink, ".tmp-job_8.output", EIO, 1);
  auto w = MakeWorker(nullptr, &faulty);
  for (int id : {7, 8}) {
    const std::string name = fmt::format(".tmp-job_{}.output", id);
    WriteText(root / name, fmt::format("<KODOLOG>log {}</KODOLOG>\n", id));
    w->AddJob(Cmd(id));
    run.Answer("");
    run.AnswerFile(name);
    EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  }
  EXPECT_FALSE(FileExists(root / ".tmp-job_7.output"));
  EXPECT_TRUE(FileExists(root / ".tmp-job_8.output"));
  EXPECT_EQ(StoredResult(7).Log, "");
  EXPECT_EQ(StoredResult(8).Log, "log 8");
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);  // no job: the stranded file goes
  EXPECT_FALSE(FileExists(root / ".tmp-job_8.output"));
  const std::string err = sink.err();
  EXPECT_NE(err.find("KESTOR ERROR: cannot read the output of job 7: too many open files\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("KESTOR ERROR: cannot remove the output of job 8 (" +
                     (root / ".tmp-job_8.output") + "): input/output error; tried again later\n"),
            std::string::npos)
      << err;
}

TEST_F(WorkerTest, RestartCarriesOnWhatTheFoldersHold) {
  {
    auto before = MakeWorker();
    before->AddJob(Cmd(3));  // taken, then the agent stopped
    before->AddJob(Cmd(4));  // result stored and marked submitted, job file not yet removed
    ASSERT_TRUE(
        before->spool().submitJobResult(JobResult{4, true, "four", "", json::ZonedTime{}}).ok());
    ASSERT_TRUE(
        before->spool().submitJobResult(JobResult{6, true, "six", "", json::ZonedTime{}}).ok());
    SetMtime(process("job_4.job"), 1000);
    SetMtime(process("job_3.job"), 2000);
    SetMtime(submit("job_6.result"), 500);
    SetMtime(submit("job_4.result"), 600);
    WriteText(data("job_3.started"), "");
  }
  auto after = MakeWorker();
  EXPECT_EQ(after->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(after->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{3});  // job 4 was not run again
  EXPECT_FALSE(FileExists(process("job_4.job")));
  EXPECT_FALSE(FileExists(data("job_4.submitted")));

  // Stored results leave one per ping, oldest first.
  std::vector<int64_t> sent;
  for (;;) {
    auto r = after->Result();
    ASSERT_TRUE(r.ok()) << r.message();
    if (!r->has_value()) break;
    sent.push_back((*r)->JobId);
    ASSERT_TRUE(after->RemoveResult(**r).ok());
  }
  EXPECT_EQ(sent, (std::vector<int64_t>{6, 4, 3}));
}

TEST_F(WorkerTest, SubmitFolderIsListedOnlyWhenAResultCanBeThere) {
  const std::string stored =
      R"({"JobId":7,"Success":true,"Log":"seven","Err":"","Time":"2024-05-06T12:00:00.5+01:00"})";
  auto next = [](Worker& w) -> int64_t {
    auto r = w.Result();
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok() || !r->has_value()) return 0;
    EXPECT_TRUE(w.RemoveResult(**r).ok());
    return (*r)->JobId;
  };
  // Left by an earlier run: the first call looks.
  WriteText(submit("job_7.result"), stored);
  auto w = MakeWorker();
  EXPECT_EQ(next(*w), 7);
  EXPECT_EQ(next(*w), 0);
  // A file that did not come through the worker is not looked for while nothing was stored.
  WriteText(submit("job_7.result"), stored);
  EXPECT_EQ(next(*w), 0);
  // A stored result makes the next call look, and it takes the oldest file.
  w->sendResult(9, "<KODOLOG>nine</KODOLOG>", "");
  SetMtime(submit("job_7.result"), 1000);
  SetMtime(submit("job_9.result"), 2000);
  EXPECT_EQ(next(*w), 7);
  EXPECT_EQ(next(*w), 9);  // a call that found one is followed by another look
  EXPECT_EQ(next(*w), 0);
  // A new run on the same folders looks at once.
  WriteText(submit("job_7.result"), stored);
  EXPECT_EQ(next(*w), 0);
  EXPECT_EQ(next(*MakeWorker()), 7);
}

TEST_F(WorkerTest, ResultsStoredWhileThePingThreadLooksAreAllFound) {
  constexpr int64_t kResults = 40;
  auto w = MakeWorker();
  std::vector<int64_t> sent;
  auto take = [&] {
    auto r = w->Result();
    if (!r.ok()) {
      ADD_FAILURE() << r.message();
      return false;
    }
    if (!r->has_value()) return false;
    sent.push_back((*r)->JobId);
    EXPECT_TRUE(w->RemoveResult(**r).ok());
    return true;
  };
  std::atomic<bool> done{false};
  std::thread store([&] {
    for (int64_t id = 1; id <= kResults; ++id)
      EXPECT_TRUE(w->spool().submitJobResult(JobResult{id, true, "", "", json::ZonedTime{}}).ok());
    done = true;
  });
  while (!done) take();
  store.join();
  while (take()) {
  }
  std::sort(sent.begin(), sent.end());
  std::vector<int64_t> all(kResults);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(sent, all);
}

TEST_F(WorkerTest, AddJobFailureIsPrinted) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Open, ".tmp-job_8.job", ENOSPC);
  auto w = MakeWorker(nullptr, &faulty);
  w->AddJob(Cmd(8));
  EXPECT_NE(sink.err().find("KESTOR ERROR: cannot write job to process queue: open " +
                            process("job_8.job") + ": no space left on device\n"),
            std::string::npos)
      << sink.err();
}

TEST_F(WorkerTest, DebugListingsOnlyWithKestorDebug) {
  CmdInfo c = Cmd(7);
  c.Input.emplace();
  c.Input->Var.push_back({"V", "", false, "", "{} %s", ""});
  c.Input->Secret.push_back({"S", "", "hunter2", false});
  {
    auto w = MakeWorker();
    w->AddJob(c);
    ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
    EXPECT_EQ(sink.out().find("DEBUG"), std::string::npos);
  }
  ScopedEnv debugOn("KESTOR_DEBUG", "1");
  auto w = MakeWorker();
  c.JobId = 8;  // job 7 has finished: queued again it would be a replay
  w->AddJob(c);
  ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  const std::string out = sink.out();
  EXPECT_NE(out.find("KESTOR DEBUG: DEBUG: input variables passed to the shell\nstart >>\n  V={} "
                     "%s\n<< end\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "KESTOR DEBUG: DEBUG: input secrets passed to the shell\nstart >>\n  S=xxx\n<< end\n"),
      std::string::npos);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace rovuduv::jobs

namespace rovuduv::jobs {
namespace {

using testing::CaptureSink;
using testing::FileExists;

class ReplayTest : public WorkerTest {};

TEST_F(ReplayTest, AFinishedJobIsNotQueuedAgainNotEvenAfterARestart) {
  CaptureSink sink;
  {
    auto w = MakeWorker();
    w->AddJob(Cmd(5));
    ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
    ASSERT_TRUE(FileExists(submit("job_5.result")));
    // The result is delivered and removed; the same signed reply comes again.
    ASSERT_TRUE(w->RemoveResult(StoredResult(5)).ok());
    w->AddJob(Cmd(5));
    EXPECT_FALSE(FileExists(process("job_5.job")));
  }
  auto restarted = MakeWorker();
  restarted->AddJob(Cmd(5));
  EXPECT_FALSE(FileExists(process("job_5.job")));
  EXPECT_EQ(restarted->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{5});
  const std::string warning =
      "KESTOR WARNING: job 5 has already run on this host, the command is not queued again\n";
  const std::string out = sink.out();
  size_t first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(warning, first + 1), std::string::npos) << "one line per replay";
  EXPECT_EQ(ReadText(data("finished_jobs")), "5\n");
}

// A record of finished jobs that cannot be written, or read back, on a failing disk lets no
// replay through in the same process, and the id reaches the file with the next write.
TEST_F(ReplayTest, AFinishedJobIsNotQueuedAgainWhenItsRecordFails) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Open, ".tmp-finished_jobs", ENOSPC, 1);
  auto w = MakeWorker(nullptr, &faulty);
  w->AddJob(Cmd(5));
  ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  ASSERT_TRUE(w->RemoveResult(StoredResult(5)).ok());
  EXPECT_FALSE(FileExists(data("finished_jobs")));
  faulty.Fail(FaultyFileSystem::Call::Open, "finished_jobs", EMFILE);  // unreadable now
  w->AddJob(Cmd(5));
  EXPECT_FALSE(FileExists(process("job_5.job")));
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{5});
}

TEST_F(ReplayTest, ARecordThatFailedIsWrittenWithTheNextFinishedJob) {
  FaultyFileSystem faulty;
  faulty.Fail(FaultyFileSystem::Call::Open, ".tmp-finished_jobs", ENOSPC, 1);
  auto w = MakeWorker(nullptr, &faulty);
  for (int id : {5, 6}) {
    w->AddJob(Cmd(id));
    ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  }
  EXPECT_EQ(ReadText(data("finished_jobs")), "5\n6\n");
}

TEST_F(ReplayTest, AJobThatWasRunningWhenTheAgentDiedRunsAgain) {
  {
    auto w = MakeWorker();
    w->AddJob(Cmd(6));
    PeekedJob taken = w->spool().peekJob();  // handed out, then the agent dies
    ASSERT_TRUE(taken.job && taken.status.ok());
  }
  auto restarted = MakeWorker();
  restarted->AddJob(Cmd(6));  // Thalon sends it again before the worker got to it
  EXPECT_EQ(restarted->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{6});
}

}  // namespace
}  // namespace rovuduv::jobs

namespace rovuduv::jobs {
namespace {

using testing::AsNobody;
using testing::FaultyFileSystem;
using testing::kNobody;

// A started marker that cannot be written or replaced is the spool's failure, not the job's:
// the job is neither run nor reported nor recorded as finished; it stays queued and runs
// once the marker can be written.
TEST_F(WorkerTest, AMarkerThatCannotBeWrittenKeepsTheJobQueuedAndUnreported) {
  using Call = FaultyFileSystem::Call;
  struct Case {
    const char* name;
    int64_t id;
    std::function<void(FaultyFileSystem&)> fault;
    std::string cause;
  };
  const Case cases[] = {
      {"a folder under the marker's name", 5,
       [this](FaultyFileSystem&) { std::filesystem::create_directory(data("job_5.started")); },
       "remove " + data("job_5.started") + ": is a directory"},
      {"no descriptor left", 6,
       [](FaultyFileSystem& f) { f.Fail(Call::Open, "job_6.started", EMFILE); },
       "open " + data("job_6.started") + ": too many open files"},
      {"a full disk", 7, [](FaultyFileSystem& f) { f.Fail(Call::Open, "job_7.started", ENOSPC); },
       "open " + data("job_7.started") + ": no space left on device"},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem faulty;
    auto w = MakeWorker(nullptr, &faulty);
    w->AddJob(Cmd(c.id));
    c.fault(faulty);
    EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
    EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
    EXPECT_EQ(run.ids().size(), runs);
    EXPECT_TRUE(FileExists(process(JobFileName(c.id))));
    EXPECT_FALSE(FileExists(submit(ResultFileName(c.id))));
    EXPECT_FALSE(w->spool().finished().Contains(c.id));
    EXPECT_TRUE(syslog.lines().empty());
    EXPECT_NE(sink.err().find("KESTOR ERROR: cannot list jobs: cannot mark job " +
                              std::to_string(c.id) + " as started: " + c.cause + "\n"),
              std::string::npos)
        << sink.err();

    // The fault is gone: the job runs, once.
    faulty.Clear();
    std::filesystem::remove(data("job_5.started"));
    EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
    EXPECT_EQ(run.ids().size(), ++runs);
    EXPECT_EQ(run.ids().back(), c.id);
    EXPECT_TRUE(StoredResult(c.id).Success);
  }
}

// The tool of a job ran to its end, then its result could not be stored and the agent was
// ended while it waited to try again (a watchdog, an operator). After the restart the job is
// not run again: a result stored before the end is kept, else a failure that says the result
// was lost is stored. Either way the job leaves the queue.
TEST_F(WorkerTest, AJobWhoseToolEndedIsNotRunAgainAfterARestart) {
  using Call = FaultyFileSystem::Call;
  struct Case {
    const char* name;
    int64_t id;
    Call call;  // what keeps failing until the agent ends
    std::string prefix;
    bool resultKept;
  };
  const Case cases[] = {
      {"the result cannot be written", 5, Call::Write, ".tmp-job_5.result", false},
      {"the result is written, its marker is not", 6, Call::Rename, "job_6.ran", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FaultyFileSystem faulty;
      faulty.Fail(c.call, c.prefix, ENOSPC);
      FakeClock dying;
      dying.StopAt(2);  // the agent ends during the second wait
      auto w = MakeWorker(&dying, &faulty);
      w->AddJob(Cmd(c.id));
      run.Answer("<KODOLOG>done</KODOLOG>");
      EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
      EXPECT_TRUE(FileExists(process(JobFileName(c.id))));
      EXPECT_TRUE(FileExists(data(RanFileName(c.id))));
      EXPECT_EQ(FileExists(submit(ResultFileName(c.id))), c.resultKept);
    }
    const size_t runs = run.ids().size();
    auto restarted = MakeWorker();
    EXPECT_EQ(restarted->RunOnce(), Worker::Next::PollNow);
    EXPECT_EQ(run.ids().size(), runs) << "run again";
    JobResult r = StoredResult(c.id);
    if (c.resultKept) {
      EXPECT_TRUE(r.Success);
      EXPECT_EQ(r.Log, "done");
    } else {
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Log, "");
      EXPECT_EQ(r.Err, "job " + std::to_string(c.id) +
                           " ran, but the agent stopped before its result was stored: its "
                           "outcome and log are lost, and it is not run again");
    }
    EXPECT_FALSE(FileExists(process(JobFileName(c.id))));
    EXPECT_FALSE(FileExists(data(RanFileName(c.id))));
    EXPECT_FALSE(FileExists(data(SubmittedFileName(c.id))));
    EXPECT_TRUE(restarted->spool().finished().Contains(c.id));
    EXPECT_EQ(restarted->RunOnce(), Worker::Next::Wait);
  }
}

// Removes a tmpfs mounted by a test when the test ends.
class Mounted {
 public:
  explicit Mounted(std::string path) : path_(std::move(path)) {}
  ~Mounted() { ::umount2(path_.c_str(), MNT_DETACH); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string path_;
};

// The same on a real full disk: the home on a small tmpfs filled to the last block.
TEST_F(WorkerTest, OnAFullTmpfsAJobWhoseToolEndedIsNotRunAgain) {
  // A mount namespace of this test process's own keeps the tmpfs from every other process.
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
  }
  TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  Mounted unmount(mnt.path());
  const std::string filler = mnt / "filler";
  auto fill = [&] {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  };

  run.Answer("<KODOLOG>" + std::string(64 * 1024, 'l') + "</KODOLOG>");
  {
    FakeClock dying;
    dying.StopAt(3);
    auto w = MakeWorker(&dying, nullptr, {}, mnt.path());
    w->AddJob(Cmd(5));
    fill();
    EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
    EXPECT_EQ(run.ids(), std::vector<int64_t>{5});
    EXPECT_TRUE(FileExists(mnt / "job_5.ran"));
    EXPECT_FALSE(FileExists(mnt / "submit/job_5.result"));
  }
  EXPECT_NE(sink.err().find("no space left on device"), std::string::npos) << sink.err();

  // The restart finds the disk still full; room comes during its first wait.
  FakeClock clearing;
  clearing.OnSleep([&](size_t n) {
    if (n == 1) std::filesystem::remove(filler);
  });
  auto restarted = MakeWorker(&clearing, nullptr, {}, mnt.path());
  EXPECT_EQ(restarted->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{5}) << "run again";
  EXPECT_EQ(clearing.sleeps().size(), 1u);
  auto r = ParseJobResult(ReadText(mnt / "submit/job_5.result"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->Success);
  EXPECT_NE(r->Err.find("its outcome and log are lost"), std::string::npos) << r->Err;
  EXPECT_FALSE(FileExists(mnt / "process/job_5.job"));
}

// The data folder is opened once at start and every spool file is reached through it: a
// folder put in its place later (as another user could do while the folders above it were
// loose) redirects nothing, and a job planted there by another user is never run.
TEST(SpoolFolderTest, AFolderSwappedAfterTheStartRedirectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir home;
  testing::ScopedEnv cfg("KESTOR_CFG_PATH", home.path());
  testing::ScopedEnv kestorHome("KESTOR_HOME", home.path());
  testing::CaptureSink sink;
  settings::checkPaths();
  testing::FakeClock clock;
  testing::FakeSyslog syslog;
  FakeRun run;
  WorkerOptions o;  // the spool in the data folder that checkPaths opened
  o.clock = &clock;
  o.syslog = &syslog;
  auto w = NewWorker([&run](const std::any& d) { return run(d); }, std::move(o));

  // Root does the swap here; nobody gets the way to the new folder.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  std::filesystem::rename(home / "data", home / "data.aside");
  ASSERT_EQ(::mkdir((home / "data").c_str(), 0755), 0);
  ASSERT_EQ(::chown((home / "data").c_str(), kNobody, kNobody), 0);
  const std::string planted = home / "data/process/job_99.job";
  ASSERT_TRUE(AsNobody([&] {
    if (::mkdir((home / "data/process").c_str(), 0755) != 0) return false;
    std::ofstream(planted) << ToJson(Cmd(99, "evil"));
    return std::filesystem::exists(planted);
  }));

  w->AddJob(Cmd(100));
  EXPECT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(w->RunOnce(), Worker::Next::Wait);
  EXPECT_EQ(run.ids(), std::vector<int64_t>{100});
  EXPECT_TRUE(std::filesystem::exists(home / "data.aside/submit/job_100.result"));
  EXPECT_TRUE(std::filesystem::exists(planted));
  EXPECT_FALSE(std::filesystem::exists(home / "data/submit"));
  EXPECT_FALSE(std::filesystem::exists(home / "data/job_99.started"));
}

}  // namespace
}  // namespace rovuduv::jobs
