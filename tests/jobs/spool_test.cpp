/*
 * Checks the on-disk job queue in a temporary folder, where `process` holds job files, `submit`
 * holds result files, and the folder above them holds markers and the record of finished ids. A
 * job enters through addJob, is handed out by peekJob, and ends with submitJobResult followed by
 * removeJob, which needs the submitted marker. The tests look at the returned status and at the
 * files left behind, and they set modification times because these decide the order. Faults are
 * injected through file systems passed to SpoolDirs::Under.
 */
#include "jobs/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "test_util.hpp"

namespace rovuduv::jobs {
namespace {

using testing::CaptureSink;
using testing::FaultyFileSystem;
using testing::FileExists;
using testing::ReadText;
using testing::SetMtime;
using testing::TempDir;
using testing::WriteText;

// Leaves Input unset, so a test that needs variables or secrets has to emplace it first.
CmdInfo Cmd(int64_t id, std::string package = "pkg") {
  CmdInfo c;
  c.JobId = id;
  c.Package = std::move(package);
  c.Function = "fn";
  return c;
}

// The mask 07777 keeps the set-id and sticky bits, so an unexpected one shows up in a comparison.
// A file that cannot be looked up gives 0, because st starts out zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class SpoolTest : public ::testing::Test {
 protected:
  // root has to be declared before spool, whose initializer uses its path. The two folders are
  // made only after the spool has been built, so building it must not depend on them.
  SpoolTest() : spool(SpoolDirs::Under(root.path())) {
    std::filesystem::create_directories(root / "process");
    std::filesystem::create_directories(root / "submit");
  }
  std::string process(const std::string& name) const { return root / ("process/" + name); }
  std::string submit(const std::string& name) const { return root / ("submit/" + name); }
  std::string data(const std::string& name) const { return root / name; }

  TempDir root;
  Spool spool;
};

TEST_F(SpoolTest, EmptyOrForeignEntriesGiveNoJobAndNoError) {
  EXPECT_FALSE(spool.peekJob().job.has_value());
  // These three files hold valid jobs, so it is their names that keep them out: a further suffix,
  // an upper-case ending, and a temporary name with digits after `.job`. They are passed over
  // without an error.
  WriteText(process("job_5.job.bak"), ToJson(Cmd(5)));
  WriteText(process("job_5.JOB"), ToJson(Cmd(5)));
  WriteText(process(".tmp-job_6.job.1234"), ToJson(Cmd(6)));
  PeekedJob p = spool.peekJob();
  EXPECT_TRUE(p.status.ok()) << p.status.message();
  EXPECT_FALSE(p.job.has_value());
}

TEST_F(SpoolTest, StoredJobFileIsExactAndOwnerOnly) {
  CmdInfo c = Cmd(12, "a<b");
  c.Input.emplace();
  c.Input->Secret.push_back({"KODO_REG_PASS", "", "pw", false});
  ASSERT_TRUE(spool.addJob(c).ok());
  // The `<` of the package is written as an escape, and the secret's last field, being false, is
  // left out of the text.
  EXPECT_EQ(ReadText(process("job_12.job")),
            R"({"job_id":12,"package":"a\u003cb","function":"fn","verbose":false,"runtime":false,)"
            R"("input":{"secret":[{"name":"KODO_REG_PASS","description":"","value":"pw"}]}})");
  // The job file holds the secret's value in clear, so nobody but the owner may read it.
  EXPECT_EQ(ModeOf(process("job_12.job")), 0600u);
  // Nothing but the job file is left behind by the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "process"), {}), 1);
}

TEST_F(SpoolTest, OldestModificationTimeFirstToTheNanosecond) {
  ASSERT_TRUE(spool.addJob(Cmd(1)).ok());
  ASSERT_TRUE(spool.addJob(Cmd(2)).ok());
  ASSERT_TRUE(spool.addJob(Cmd(3)).ok());
  // All three share the same second and differ in their nanoseconds, 3, 1 and 2, so comparing
  // whole seconds could not produce the order 2, 3, 1.
  SetMtime(process("job_1.job"), 1000, 3);
  SetMtime(process("job_2.job"), 1000, 1);
  SetMtime(process("job_3.job"), 1000, 2);
  auto ls = spool.lsJobs(spool.dirs().process);
  ASSERT_TRUE(ls.ok());
  ASSERT_EQ(ls->size(), 3u);
  EXPECT_EQ((*ls)[0].name, "job_2.job");
  EXPECT_EQ((*ls)[1].name, "job_3.job");
  EXPECT_EQ((*ls)[2].name, "job_1.job");

  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  EXPECT_EQ(p.job->cmd->JobId, 2);
  EXPECT_TRUE(FileExists(data("job_2.started")));
}

TEST_F(SpoolTest, StoringAJobAgainPutsItLast) {
  ASSERT_TRUE(spool.addJob(Cmd(1)).ok());
  ASSERT_TRUE(spool.addJob(Cmd(2)).ok());
  SetMtime(process("job_1.job"), 1000);
  SetMtime(process("job_2.job"), 2000);
  // Storing the job again gives its file the current time, which is far later than second 2000, so
  // job 2 is now the oldest.
  ASSERT_TRUE(spool.addJob(Cmd(1, "again")).ok());
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  EXPECT_EQ(p.job->cmd->JobId, 2);
}

TEST_F(SpoolTest, FolderThatCannotBeListedIsAnError) {
  FaultyFileSystem faulty;
  Spool broken(SpoolDirs::Under(root.path(), faulty));
  // Given without a count, the fault stays in force, so it meets both the look for a job and the
  // look for a result below.
  faulty.Fail(FaultyFileSystem::Call::List, "", EIO);
  PeekedJob p = broken.peekJob();
  EXPECT_FALSE(p.job.has_value());
  EXPECT_EQ(p.status.message(), "cannot read process directory for a list of jobs: open " +
                                    (root / "process") + ": input/output error");
  auto r = broken.loadJobResult();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "cannot read process directory for a list of jobs: open " +
                             (root / "submit") + ": input/output error");
}

TEST_F(SpoolTest, UnreadableOrEmptyJobFileGivesErrorWithoutJobAndStays) {
  FaultyFileSystem faulty;
  Spool busy(SpoolDirs::Under(root.path(), faulty));
  WriteText(process("job_3.job"), ToJson(Cmd(3)));
  // The last argument limits the fault to a single call, which the first open of job_3.job uses
  // up.
  faulty.Fail(FaultyFileSystem::Call::Open, "job_3.job", EMFILE, 1);
  PeekedJob p = busy.peekJob();
  EXPECT_FALSE(p.job.has_value());
  EXPECT_EQ(p.status.message(), "cannot read job file job_3.job: open " + process("job_3.job") +
                                    ": too many open files");
  // A file that could not be opened says nothing about the job, so it stays queued and unmarked
  // and a later look can try again.
  EXPECT_TRUE(FileExists(process("job_3.job")));
  EXPECT_FALSE(FileExists(data("job_3.started")));
  std::filesystem::remove(process("job_3.job"));

  // An empty file gives no job at all, unlike an undecodable one, for which the id is taken from
  // the file name.
  WriteText(process("job_4.job"), "");
  p = spool.peekJob();
  EXPECT_FALSE(p.job.has_value());
  EXPECT_EQ(p.status.message(), "job file job_4.job is empty");
  EXPECT_TRUE(FileExists(process("job_4.job")));
}

TEST_F(SpoolTest, UndecodableFileWithIdInNameYieldsIdOnlyCommand) {
  WriteText(process("job_42.job"), "secret-content not json");
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  ASSERT_TRUE(p.job->cmd.has_value());
  // The id comes from the file name, so the caller still has a job to report a failure for. The
  // rest of the command stays empty, and no started marker is written, since there is nothing to
  // run.
  EXPECT_EQ(p.job->cmd->JobId, 42);
  EXPECT_EQ(p.job->cmd->Package, "");
  EXPECT_TRUE(p.status.message().starts_with(
      "cannot unmarhsal file 'job_42.job', possibly due to a corruption: "))
      << p.status.message();
  // A job file may hold secrets, so the error text must not quote its content.
  EXPECT_EQ(p.status.message().find("secret-content"), std::string::npos);
  EXPECT_FALSE(FileExists(data("job_42.started")));
}

class SpoolNameWithoutId : public SpoolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SpoolNameWithoutId, UndecodableFileYieldsJobWithoutCommand) {
  // The id is given as a string, which the decoder refuses, so the file name is the last place
  // left to get one from.
  WriteText(process(GetParam()), "{\"job_id\":\"1\"}");
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  EXPECT_EQ(p.job->file.name, GetParam());
  // The job carries its file entry but no command, so a caller has to test cmd before using it.
  EXPECT_FALSE(p.job->cmd.has_value());
  const std::string& m = p.status.message();
  EXPECT_TRUE(m.starts_with(std::string("cannot unmarshal file '") + GetParam() +
                            "', possibly due to a corruption: "))
      << m;
  EXPECT_NE(m.find(", also failed to retrieve the job Id from file name: "), std::string::npos);
  EXPECT_TRUE(m.ends_with(", and therefore cannot report back to kestor control")) << m;
}

// None of these names gives an id: the first has no digits, the second has a comma inside its
// number, and the third exceeds 64 bits.
INSTANTIATE_TEST_SUITE_P(Names, SpoolNameWithoutId,
                         ::testing::Values("job_x.job", "job_1,5.job",
                                           "job_99999999999999999999.job"));

// The minus sign does not belong to the digits, so `job_-3` gives 3, and leading zeros do not make
// the number octal: `0042` is 42. `1,5` is refused instead of being read as 1. The largest 64-bit
// value is accepted, and one more is refused rather than wrapped around.
TEST(JobIdFromName, FirstDigitRunReadAsInteger) {
  EXPECT_EQ(*JobIdFromName("job_42.job"), 42);
  EXPECT_EQ(*JobIdFromName("a7b8.job"), 7);
  EXPECT_EQ(*JobIdFromName("job_-3.job"), 3);
  EXPECT_EQ(*JobIdFromName("job_0042.job"), 42);
  EXPECT_FALSE(JobIdFromName("job_1,5.job").ok());
  EXPECT_FALSE(JobIdFromName("job_x.job").ok());
  EXPECT_FALSE(JobIdFromName("job_9223372036854775808.job").ok());
  EXPECT_EQ(*JobIdFromName("job_9223372036854775807.job"), INT64_MAX);
}

TEST_F(SpoolTest, CommandIdNamesMarkersAndRemoval) {
  // The file name has no id in it; the marker follows the id 7 from the content.
  WriteText(process("queue.job"), ToJson(Cmd(7)));
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.job->file.name, "queue.job");
  EXPECT_TRUE(FileExists(data("job_7.started")));
  ASSERT_TRUE(spool.submittedMarker(7).ok());
  // removeJob builds the file name from the id and looks for job_7.job, while the job lies in
  // queue.job, so it has to report a failure.
  Status removed = spool.removeJob(7);
  EXPECT_FALSE(removed.ok());
  EXPECT_NE(removed.message().find("job_7.job"), std::string::npos) << removed.message();
}

// A started marker that cannot be written is the spool's failure, not the job's: no job comes
// out, the job file stays queued, nothing records the job as finished, and once the fault is
// gone the job is handed out.
TEST_F(SpoolTest, MarkerThatCannotBeWrittenKeepsTheJobQueued) {
  using Call = FaultyFileSystem::Call;
  // fault makes the marker impossible to write and mend takes that away again; cause is the part
  // of the message that changes from case to case.
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&)> fault;
    std::function<void()> mend;
    std::string cause;
  };
  FaultyFileSystem faulty;
  const Case cases[] = {
      {"a folder under the marker's name",
       [&](FaultyFileSystem&) { std::filesystem::create_directory(data("job_5.started")); },
       [&] { std::filesystem::remove(data("job_5.started")); },
       "remove " + data("job_5.started") + ": is a directory"},
      {"no descriptor left",
       [](FaultyFileSystem& f) { f.Fail(Call::Open, "job_5.started", EMFILE); },
       [&] { faulty.Clear(); }, "open " + data("job_5.started") + ": too many open files"},
      {"a full disk", [](FaultyFileSystem& f) { f.Fail(Call::Open, "job_5.started", ENOSPC); },
       [&] { faulty.Clear(); }, "open " + data("job_5.started") + ": no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Spool, so nothing one of them keeps in memory can influence the next
    // case.
    Spool s(SpoolDirs::Under(root.path(), faulty));
    ASSERT_TRUE(s.addJob(Cmd(5)).ok());
    c.fault(faulty);
    // The second round shows that the first failure left the job in place and is reported again
    // while the fault lasts.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PeekedJob p = s.peekJob();
      EXPECT_FALSE(p.job.has_value());
      EXPECT_EQ(p.status.message(), "cannot mark job 5 as started: " + c.cause);
    }
    EXPECT_TRUE(FileExists(process("job_5.job")));
    // An entry in the finished record or a stored result would mark the job as done although it
    // never ran.
    EXPECT_FALSE(s.finished().Contains(5));
    EXPECT_TRUE(std::filesystem::is_empty(root / "submit"));
    c.mend();
    PeekedJob p = s.peekJob();
    ASSERT_TRUE(p.job.has_value());
    EXPECT_TRUE(p.status.ok()) << p.status.message();
    EXPECT_EQ(p.job->cmd->JobId, 5);
    EXPECT_TRUE(FileExists(data("job_5.started")));
    // The next case stores job 5 again, so its file and its marker are removed to start from an
    // empty queue.
    std::filesystem::remove(process("job_5.job"));
    std::filesystem::remove(data("job_5.started"));
  }
}

// One marker follows the job: started when handed out, ran once the tool ended, submitted
// once the result is stored. A job whose tool ran is handed out as such, without a marker of
// its own.
TEST_F(SpoolTest, TheMarkerMovesFromStartedToRanToSubmitted) {
  ASSERT_TRUE(spool.addJob(Cmd(4)).ok());
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job && p.status.ok());
  EXPECT_FALSE(p.job->ran);
  ASSERT_TRUE(FileExists(data("job_4.started")));
  ASSERT_TRUE(spool.ranMarker(4).ok());
  EXPECT_FALSE(FileExists(data("job_4.started")));
  EXPECT_TRUE(FileExists(data("job_4.ran")));

  // As after a restart: the job is handed out with `ran`, and nothing writes job_4.started.
  p = spool.peekJob();
  ASSERT_TRUE(p.job && p.status.ok()) << p.status.message();
  EXPECT_TRUE(p.job->ran);
  EXPECT_FALSE(FileExists(data("job_4.started")));

  // Storing the result also moves the marker on. Here it replaces the ran marker; for a job that
  // has just been handed out it replaces the started one.
  ASSERT_TRUE(spool.submitJobResult(JobResult{4, true, "", "", json::ZonedTime{}}).ok());
  EXPECT_FALSE(FileExists(data("job_4.ran")));
  EXPECT_TRUE(FileExists(data("job_4.submitted")));
  EXPECT_TRUE(spool.resultExists(4));

  // Without a started marker the ran marker is made afresh.
  ASSERT_TRUE(spool.ranMarker(6).ok());
  EXPECT_TRUE(FileExists(data("job_6.ran")));
  EXPECT_TRUE(spool.ranMarkerExists(6));
}

TEST_F(SpoolTest, SubmittedJobIsRemovedAndNextTakenInSameCall) {
  ASSERT_TRUE(spool.addJob(Cmd(1)).ok());
  ASSERT_TRUE(spool.addJob(Cmd(2)).ok());
  SetMtime(process("job_1.job"), 1000);
  SetMtime(process("job_2.job"), 2000);
  // A submitted marker next to a job file means that the result is stored and just the removal is
  // still due, as when the agent stops between the two. peekJob completes the removal and goes on
  // to job 2 instead of running job 1 again.
  WriteText(data("job_1.submitted"), "");
  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value());
  EXPECT_EQ(p.job->cmd->JobId, 2);
  EXPECT_FALSE(FileExists(process("job_1.job")));
  EXPECT_FALSE(FileExists(data("job_1.submitted")));
}

TEST_F(SpoolTest, SubmitThenRemoveLeavesOnlyTheResult) {
  ASSERT_TRUE(spool.addJob(Cmd(9)).ok());
  ASSERT_TRUE(spool.peekJob().job.has_value());
  ASSERT_TRUE(FileExists(data("job_9.started")));
  JobResult r{9, true, "log", "", json::ZonedTime{}};
  ASSERT_TRUE(spool.submitJobResult(r).ok());
  EXPECT_TRUE(FileExists(submit("job_9.result")));
  EXPECT_TRUE(FileExists(data("job_9.submitted")));
  EXPECT_FALSE(FileExists(data("job_9.started")));
  EXPECT_TRUE(spool.submittedMarkerExists(9));
  // removeJob takes away the job file and its submitted marker, but not the result, which stays
  // until removeJobResult is called for it.
  ASSERT_TRUE(spool.removeJob(9).ok());
  EXPECT_FALSE(FileExists(process("job_9.job")));
  EXPECT_FALSE(FileExists(data("job_9.submitted")));
  EXPECT_TRUE(FileExists(submit("job_9.result")));
  EXPECT_FALSE(spool.submittedMarkerExists(9));
}

// A job file that cannot be removed once its result is stored keeps its submitted marker, so
// the next look removes it again instead of running the job a second time.
TEST_F(SpoolTest, AJobFileThatCouldNotBeRemovedIsNeverRunAgain) {
  FaultyFileSystem faulty;
  Spool failing(SpoolDirs::Under(root.path(), faulty));
  ASSERT_TRUE(failing.addJob(Cmd(6)).ok());
  PeekedJob p = failing.peekJob();
  ASSERT_TRUE(p.job.has_value());
  ASSERT_TRUE(failing.submitJobResult(JobResult{6, true, "log", "", json::ZonedTime{}}).ok());
  // The fault hits one removal only, so the attempt made by the next peekJob goes through.
  faulty.Fail(FaultyFileSystem::Call::Unlink, "job_6.job", EIO, 1);
  Status removed = failing.removeJob(6);
  EXPECT_EQ(removed.message(), "remove " + process("job_6.job") + ": input/output error");
  EXPECT_TRUE(FileExists(data("job_6.submitted")));
  PeekedJob again = failing.peekJob();
  EXPECT_TRUE(again.status.ok()) << again.status.message();
  // The job file was still there when this look began, and the submitted marker is what kept it
  // from being handed out.
  EXPECT_FALSE(again.job.has_value());
  EXPECT_FALSE(FileExists(process("job_6.job")));
  EXPECT_FALSE(FileExists(data("job_6.submitted")));

  // The other way round: a marker whose removal failed goes at the next look at an empty
  // queue, and so does one that a stopped agent left behind its removed job file.
  ASSERT_TRUE(failing.addJob(Cmd(8)).ok());
  ASSERT_TRUE(failing.peekJob().job.has_value());
  ASSERT_TRUE(failing.submitJobResult(JobResult{8, true, "log", "", json::ZonedTime{}}).ok());
  faulty.Fail(FaultyFileSystem::Call::Unlink, "job_8.submitted", EIO, 1);
  EXPECT_FALSE(failing.removeJob(8).ok());
  EXPECT_TRUE(FileExists(data("job_8.submitted")));
  // Job 9 never had a job file in this test, which gives the same picture as an agent stopped
  // right after removing one.
  WriteText(data("job_9.submitted"), "");
  EXPECT_FALSE(failing.peekJob().job.has_value());
  EXPECT_FALSE(FileExists(data("job_8.submitted")));
  EXPECT_FALSE(FileExists(data("job_9.submitted")));
}

TEST_F(SpoolTest, RemoveJobWithoutMarkerKeepsTheJobFile) {
  ASSERT_TRUE(spool.addJob(Cmd(5)).ok());
  // Without a submitted marker nothing shows that a result was stored, and deleting the file would
  // lose the job.
  EXPECT_FALSE(spool.removeJob(5).ok());
  EXPECT_TRUE(FileExists(process("job_5.job")));
}

TEST_F(SpoolTest, ResultFileIsExactAndOwnerOnly) {
  using namespace std::chrono;
  auto t = json::ZonedTime::FromUtc(sys_days{2024y / May / 6} + 11h + 500ms, 3600);
  ASSERT_TRUE(spool.submitJobResult(JobResult{3, true, "", "", t}).ok());
  EXPECT_EQ(ReadText(submit("job_3.result")),
            R"({"JobId":3,"Success":true,"Log":"","Err":"","Time":"2024-05-06T12:00:00.5+01:00"})");
  EXPECT_EQ(ModeOf(submit("job_3.result")), 0600u);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The marker's
  // expected mode is 0777 without the masked bits, for example 0755 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(data("job_3.submitted")), 0777u & ~mask);
}

TEST_F(SpoolTest, OldestResultFirstAndRemoval) {
  ASSERT_TRUE(spool.submitJobResult(JobResult{1, true, "a", "", json::ZonedTime{}}).ok());
  ASSERT_TRUE(spool.submitJobResult(JobResult{2, false, "b", "e", json::ZonedTime{}}).ok());
  // The times run against both the ids and the order of storing, so result 2 can come first only
  // because its file is older.
  SetMtime(submit("job_1.result"), 2000);
  SetMtime(submit("job_2.result"), 1000);
  WriteText(submit("job_0.result.bak"), "x");
  auto r = spool.loadJobResult();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->JobId, 2);
  EXPECT_EQ((*r)->Err, "e");
  // Loading leaves the file in place, and the next load would return the same result; removing it
  // is what moves the queue on.
  ASSERT_TRUE(spool.removeJobResult(**r).ok());
  r = spool.loadJobResult();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->JobId, 1);
  ASSERT_TRUE(spool.removeJobResult(**r).ok());
  r = spool.loadJobResult();
  ASSERT_TRUE(r.ok());
  // An ok status without a value means that no result is waiting, which a caller has to tell apart
  // from a failed status.
  EXPECT_FALSE(r->has_value());
  // Result 1 is already gone, and removing it a second time is reported as a failure rather than
  // ignored.
  EXPECT_FALSE(spool.removeJobResult(JobResult{1}).ok());
}

// A result file that cannot be decoded must not hold back every later result.
TEST_F(SpoolTest, UndecodableResultIsSetAsideAndNextReturned) {
  CaptureSink sink;
  // The text breaks off inside a string, as a file would if its writing had been cut short.
  WriteText(submit("job_1.result"), "{\"JobId\":1,\"Log\":\"half");
  // The old time puts the broken file first in line, so the spool has to get past it to reach
  // result 2.
  SetMtime(submit("job_1.result"), 1000);
  ASSERT_TRUE(spool.submitJobResult(JobResult{2, true, "", "", json::ZonedTime{}}).ok());
  auto r = spool.loadJobResult();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->JobId, 2);
  EXPECT_FALSE(FileExists(submit("job_1.result")));
  EXPECT_EQ(ReadText(submit("job_1.result.bad")), "{\"JobId\":1,\"Log\":\"half");
  EXPECT_NE(sink.err().find("KESTOR ERROR: cannot read job result file job_1.result, set aside as "
                            "job_1.result.bad: "),
            std::string::npos)
      << sink.err();
  // The log text of a result may be confidential, so the reported line must not quote the file's
  // content.
  EXPECT_EQ(sink.err().find("half"), std::string::npos);
  // The set-aside file is never offered again.
  ASSERT_TRUE(spool.removeJobResult(**r).ok());
  r = spool.loadJobResult();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// The ping thread writes job files and the worker writes result files while the other thread
// scans the folder: a reader must never meet a file that is not complete.
TEST_F(SpoolTest, ConcurrentReaderNeverMeetsHalfWrittenFiles) {
  // The large package and log make each write take longer, which gives the reader a better chance
  // of meeting a file that is still being written.
  CmdInfo big = Cmd(1, std::string(128 * 1024, 'p'));
  JobResult bigResult{1, true, std::string(128 * 1024, 'l'), "", json::ZonedTime{}};
  std::atomic<bool> done{false};
  // Of the test's own variables, big and bigResult are used by the writer alone while it runs, and
  // done is the one both threads touch, so it is atomic.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      // The ids 1, 2 and 3 take turns, so from the fourth round on the writer replaces files that
      // already exist instead of making new ones.
      big.JobId = 1 + i % 3;
      bigResult.JobId = big.JobId;
      EXPECT_TRUE(spool.addJob(big).ok());
      EXPECT_TRUE(spool.submitJobResult(bigResult).ok());
    }
    done = true;
  });
  int torn = 0, seen = 0;
  while (!done) {
    auto ls = spool.lsJobs(spool.dirs().process);
    ASSERT_TRUE(ls.ok());
    for (const auto& e : *ls) {
      auto text = ReadFile(process(e.name));
      // A failed read is not counted as torn; what counts is text that was read but does not
      // parse.
      if (!text.ok()) continue;
      ++seen;
      if (!ParseCmdInfo(*text).ok()) ++torn;
    }
    auto r = spool.loadJobResult();
    EXPECT_TRUE(r.ok()) << r.message();
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << seen << " job files read";
  // loadJobResult sets an undecodable file aside and still returns ok, so a half-written result
  // would not fail the loop above. A leftover `.bad` file would give it away.
  for (const auto& e : std::filesystem::directory_iterator(root / "submit")) {
    EXPECT_FALSE(e.path().string().ends_with(".bad")) << e.path();
  }
}

// Opens the named file and then renames a newer copy over the name before the caller reads
// what it opened, as the other thread does when a job is stored again: right after the open,
// or (`afterStat`) only once the caller has looked at what it opened.
class ReplacingFileSystem : public FileSystem {
 public:
  ReplacingFileSystem(std::string name, std::string newer, bool afterStat = false)
      : name_(std::move(name)), newer_(std::move(newer)), afterStat_(afterStat) {}
  int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) override {
    // The real open comes first, so the descriptor keeps referring to the older file even after a
    // newer one has taken over its name.
    const int fd = FileSystem::OpenAt(dirfd, name, flags, mode);
    // replaced_ limits the swap to the first open of this name; opening the file again finds the
    // newer copy and is left alone.
    if (fd >= 0 && !replaced_ && name == name_) {
      // The name is relative to this folder descriptor, which Replace needs for writing and
      // renaming the copy.
      dirfd_ = dirfd;
      opened_ = fd;
      if (!afterStat_) Replace();
    }
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    // The status is taken before the swap, so the caller is told about the older file as it was
    // while it still had its name.
    const int rc = FileSystem::Fstat(fd, st);
    if (afterStat_ && !replaced_ && fd == opened_) Replace();
    return rc;
  }

 private:
  void Replace() {
    // Replace calls the system functions directly instead of its own overrides, so it cannot set
    // off another swap.
    replaced_ = true;
    const std::string tmp = name_ + ".newer";
    const int out = ::openat(dirfd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(::write(out, newer_.data(), newer_.size()), static_cast<ssize_t>(newer_.size()));
    ::close(out);
    // A rename within one folder is atomic: the name refers to the whole older file or to the
    // whole newer one at any moment.
    EXPECT_EQ(::renameat(dirfd_, tmp.c_str(), dirfd_, name_.c_str()), 0);
  }

  std::string name_, newer_;
  bool afterStat_;
  bool replaced_ = false;
  int dirfd_ = -1, opened_ = -1;
};

TEST_F(SpoolTest, AFileReplacedAfterItWasOpenedIsReadAgainNotSetAside) {
  CaptureSink sink;
  // Replaced right after the open, the newer file is read; replaced only after the open was
  // found good, the whole file that was opened is read.
  const struct {
    int64_t id;
    bool afterStat;
    bool success;  // the older copy succeeded, the newer one failed
  } results[] = {{4, false, false}, {5, true, true}};
  for (const auto& c : results) {
    const std::string name = "job_" + std::to_string(c.id) + ".result";
    auto text = [&](bool success, const std::string& log) {
      return R"({"JobId":)" + std::to_string(c.id) + R"(,"Success":)" +
             (success ? "true" : "false") + R"(,"Log":")" + log +
             R"(","Err":"","Time":"2024-05-06T12:00:00Z"})";
    };
    // The copy swapped in reports failure and the one written below reports success, so the
    // Success flag tells which of them was read.
    ReplacingFileSystem fs(name, text(false, "newer"), c.afterStat);
    Spool replacing(SpoolDirs::Under(root.path(), fs));
    WriteText(submit(name), text(true, "older"));
    auto r = replacing.loadJobResult();
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->JobId, c.id);
    EXPECT_EQ((*r)->Success, c.success) << name;
    // Clears the folder, so that the next row's load finds just its own result.
    std::filesystem::remove(submit(name));
  }
  {
    // Job files go through the same swap, here right after the open, and the package name tells
    // which copy was read.
    ReplacingFileSystem fs("job_7.job", ToJson(Cmd(7, "newer")));
    Spool replacing(SpoolDirs::Under(root.path(), fs));
    WriteText(process("job_7.job"), ToJson(Cmd(7, "older")));
    PeekedJob p = replacing.peekJob();
    ASSERT_TRUE(p.status.ok()) << p.status.message();
    ASSERT_TRUE(p.job.has_value());
    ASSERT_TRUE(p.job->cmd.has_value());
    EXPECT_EQ(p.job->cmd->Package, "newer");
  }
  // A replaced file is an ordinary event: the spool prints nothing about it, and the loop below
  // finds nothing set aside.
  EXPECT_EQ(sink.all(), "");
  for (const auto& f : std::filesystem::recursive_directory_iterator(root.path())) {
    EXPECT_FALSE(f.path().string().ends_with(".bad")) << f.path();
  }
}

// This text decodes well, so the failures in the next two tests come from opening the file and not
// from what it says.
constexpr const char* kStoredFour =
    R"({"JobId":4,"Success":true,"Log":"","Err":"","Time":"2024-05-06T12:00:00Z"})";

TEST_F(SpoolTest, UnreadableResultStaysUntilItFailedThreeTimesInARow) {
  CaptureSink sink;
  FaultyFileSystem faulty;
  Spool busy(SpoolDirs::Under(root.path(), faulty));
  WriteText(submit("job_4.result"), kStoredFour);
  faulty.Fail(FaultyFileSystem::Call::Open, "job_4.result", EMFILE);
  // Runs through the tries before the last permitted one; with a limit of 3 these are attempts 1
  // and 2. Each returns the error and leaves the file where it is.
  for (int attempt = 1; attempt < Spool::kMaxReadTries; ++attempt) {
    auto r = busy.loadJobResult();
    ASSERT_FALSE(r.ok()) << "attempt " << attempt;
    EXPECT_EQ(r.message(), "cannot read job result file job_4.result: open " +
                               submit("job_4.result") + ": too many open files");
    EXPECT_TRUE(FileExists(submit("job_4.result"))) << "attempt " << attempt;
  }
  // This is the last permitted try. It fails as well, so the file is set aside, and since no other
  // result is waiting the call returns ok without a value.
  auto r = busy.loadJobResult();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->has_value());
  // Setting the file aside keeps its content whole, although the spool never managed to open it.
  EXPECT_EQ(ReadText(submit("job_4.result.bad")), kStoredFour);
  EXPECT_NE(sink.err().find("KESTOR ERROR: cannot read job result file job_4.result, set aside as "
                            "job_4.result.bad: "),
            std::string::npos)
      << sink.err();
}

TEST_F(SpoolTest, ReadFailuresCountOnlyInARowForTheSameFile) {
  CaptureSink sink;
  FaultyFileSystem faulty;
  Spool busy(SpoolDirs::Under(root.path(), faulty));
  WriteText(submit("job_4.result"), kStoredFour);
  // Two failed tries, then the file reads: the count starts again from nothing.
  faulty.Fail(FaultyFileSystem::Call::Open, "job_4.result", EMFILE, 2);
  EXPECT_FALSE(busy.loadJobResult().ok());
  EXPECT_FALSE(busy.loadJobResult().ok());
  auto good = busy.loadJobResult();
  ASSERT_TRUE(good.ok() && good->has_value()) << good.message();
  // With these two there are four failures altogether, but no more than two in a row, so the file
  // must not be set aside.
  faulty.Fail(FaultyFileSystem::Call::Open, "job_4.result", EMFILE, 2);
  EXPECT_FALSE(busy.loadJobResult().ok());
  EXPECT_FALSE(busy.loadJobResult().ok());
  EXPECT_TRUE(FileExists(submit("job_4.result")));
  EXPECT_FALSE(FileExists(submit("job_4.result.bad")));
}

}  // namespace
}  // namespace rovuduv::jobs

namespace rovuduv::jobs {
namespace {

// Markers are made afresh: a link planted under a marker's name is replaced, and what it
// points to is never truncated.
TEST_F(SpoolTest, MarkersNeverWriteThroughALink) {
  // The planted links lead to this file, and its text shows whether a marker was written through
  // one of them.
  const std::string victim = root / "victim";
  WriteText(victim, "precious");
  struct Case {
    const char* name;
    // A hard link is tested on its own because a check for symbolic links does not notice it: it
    // looks like any regular file.
    bool hard;
    std::function<Status()> write;
  };
  const Case cases[] = {
      {"job_3.started", false,
       [&] {
         Job job{DirEntry{}, Cmd(3)};
         return spool.startedMarker(&job);
       }},
      {"job_3.submitted", false, [&] { return spool.submittedMarker(3); }},
      {"job_4.submitted", true, [&] { return spool.submittedMarker(4); }},
  };
  for (const auto& c : cases) {
    if (c.hard) {
      std::filesystem::create_hard_link(victim, data(c.name));
    } else {
      std::filesystem::create_symlink(victim, data(c.name));
    }
    Status st = c.write();
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(ReadText(victim), "precious") << c.name;
  }
  EXPECT_FALSE(std::filesystem::is_symlink(data("job_3.submitted")));
  // A count of 1 means that job_4.submitted is a new file and no longer a second name for the
  // victim; symbolic links do not add to the count.
  EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
  // The started marker through a job's own hand-out.
  std::filesystem::create_symlink(victim, data("job_7.started"));
  WriteText(process("job_7.job"), ToJson(Cmd(7)));
  PeekedJob peeked = spool.peekJob();
  ASSERT_TRUE(peeked.job && peeked.status.ok()) << peeked.status.message();
  EXPECT_FALSE(std::filesystem::is_symlink(data("job_7.started")));
  EXPECT_EQ(ReadText(victim), "precious");
}

// Spool entries the agent did not make are never read or run: set aside with one line each,
// and the queue goes on with the next job (a FIFO job_60.job once held back every later job).
TEST_F(SpoolTest, OddEntriesAreSetAsideAndTheQueueGoesOn) {
  CaptureSink sink;
  const std::string elsewhere = root / "elsewhere.json";
  // The target is a valid job, so following the link would hand out job 61 instead of skipping it.
  WriteText(elsewhere, ToJson(Cmd(61)));
  // Opening a FIFO for reading normally waits until some process opens it for writing, so a plain
  // open here could hang the whole queue.
  ASSERT_EQ(::mkfifo(process("job_60.job").c_str(), 0600), 0);
  std::filesystem::create_symlink(elsewhere, process("job_61.job"));
  std::filesystem::create_directory(process("job_62.job"));
  WriteText(process("job_63.job"), ToJson(Cmd(63)));
  // The file itself is a regular one with a valid job; the second name outside `process` raises
  // its link count to 2, and that alone gets it set aside.
  std::filesystem::create_hard_link(process("job_63.job"), root / "second_name");
  ASSERT_TRUE(spool.addJob(Cmd(64)).ok());
  ASSERT_EQ(::mkfifo(submit("job_70.result").c_str(), 0600), 0);
  ASSERT_TRUE(spool.storeJobResult(JobResult{71, true, "", "", json::ZonedTime{}}).ok());
  long t = 1000;
  for (const char* name : {"job_60.job", "job_61.job", "job_62.job", "job_63.job", "job_64.job"}) {
    // The times run from 1000 to 1004, which puts the four odd entries ahead of job 64.
    // AT_SYMLINK_NOFOLLOW dates the link itself instead of the file it points to.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, process(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++t;
  }
  // The FIFO gets the older time, so it is met before result 71.
  SetMtime(submit("job_70.result"), 1000);
  SetMtime(submit("job_71.result"), 2000);

  PeekedJob p = spool.peekJob();
  ASSERT_TRUE(p.job.has_value()) << p.status.message();
  EXPECT_TRUE(p.status.ok()) << p.status.message();
  EXPECT_EQ(p.job->cmd->JobId, 64);
  auto r = spool.peekJobResult();
  ASSERT_TRUE(r.ok() && r->has_value()) << r.message();
  EXPECT_EQ((*r)->JobId, 71);

  struct Aside {
    std::string from, to, line;
  };
  const Aside asides[] = {
      {process("job_60.job"), process("job_60.job.bad"),
       "job file job_60.job is a FIFO, not a regular file; set aside as job_60.job.bad\n"},
      {process("job_61.job"), process("job_61.job.bad"),
       "job file job_61.job is a symbolic link, not a regular file; set aside as "
       "job_61.job.bad\n"},
      {process("job_62.job"), process("job_62.job.bad"),
       "job file job_62.job is a folder, not a regular file; set aside as job_62.job.bad\n"},
      {process("job_63.job"), process("job_63.job.bad"),
       "job file job_63.job has 2 links; set aside as job_63.job.bad\n"},
      {submit("job_70.result"), submit("job_70.result.bad"),
       "job result file job_70.result is a FIFO, not a regular file; set aside as "
       "job_70.result.bad\n"},
  };
  for (const Aside& a : asides) {
    // symlink_status looks at the entry itself, whereas a plain exists would follow the link and
    // answer for its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a.from))) << a.from;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(a.to))) << a.to;
    EXPECT_NE(sink.err().find("KESTOR ERROR: " + a.line), std::string::npos)
        << a.line << sink.err();
  }
  // Nothing was read through them: the link's target is untouched, and no marker names them.
  EXPECT_EQ(ReadText(elsewhere), ToJson(Cmd(61)));
  for (int id : {60, 61, 62, 63}) EXPECT_FALSE(FileExists(data(StartedFileName(id)))) << id;
}

// A job or result file that another user owns is set aside as foreign, never read.
TEST_F(SpoolTest, ForeignFilesAreSetAsideAndNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  CaptureSink sink;
  WriteText(process("job_7.job"), ToJson(Cmd(7)));
  // The content is a valid job, so the owner is the one reason for not handing it out.
  ASSERT_EQ(::chown(process("job_7.job").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_TRUE(spool.storeJobResult(JobResult{8, true, "", "", json::ZonedTime{}}).ok());
  ASSERT_EQ(::chown(submit("job_8.result").c_str(), testing::kNobody, testing::kNobody), 0);

  PeekedJob p = spool.peekJob();
  EXPECT_FALSE(p.job.has_value());
  EXPECT_TRUE(p.status.ok()) << p.status.message();
  auto r = spool.peekJobResult();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->has_value());
  // A foreign owner leads to the suffix `.foreign`, while entries of the wrong kind or with extra
  // links get `.bad`.
  EXPECT_TRUE(FileExists(process("job_7.job.foreign")));
  EXPECT_TRUE(FileExists(submit("job_8.result.foreign")));
  EXPECT_FALSE(FileExists(data("job_7.started")));
  // The agent's user can be written as 0 here because the test is skipped for anyone but root.
  EXPECT_NE(sink.err().find("KESTOR ERROR: job file job_7.job is owned by user 65534, not by the "
                            "agent's user 0; set aside as job_7.job.foreign\n"),
            std::string::npos)
      << sink.err();
  EXPECT_NE(sink.err().find("KESTOR ERROR: job result file job_8.result is owned by user 65534, "
                            "not by the agent's user 0; set aside as job_8.result.foreign\n"),
            std::string::npos)
      << sink.err();
}

TEST_F(SpoolTest, FinishedRecordKeepsTheLastTenThousandIds) {
  FinishedJobs record(spool.dirs().data);
  std::string full;  // a record that is full already: ids 1 to 10000
  for (int64_t id = 1; id <= 10000; ++id) full += std::to_string(id) + "\n";
  WriteText(data("finished_jobs"), full);
  ::chmod(data("finished_jobs").c_str(), 0600);
  // The record is full, so adding 10001 pushes out the oldest id, 1, and leaves 2 to 10001.
  ASSERT_TRUE(record.Add(10001).ok());
  EXPECT_FALSE(record.Contains(1));
  EXPECT_TRUE(record.Contains(2));
  EXPECT_TRUE(record.Contains(10001));
  ASSERT_TRUE(record.Add(10001).ok());  // already there: unchanged
  std::string expected;
  for (int64_t id = 2; id <= 10001; ++id) expected += std::to_string(id) + "\n";
  // Comparing the whole file shows that the ids stay in the order they were added, one per line,
  // and that the repeated Add wrote no second entry.
  EXPECT_EQ(ReadText(data("finished_jobs")), expected);
  struct stat st {};
  ASSERT_EQ(::stat(data("finished_jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second reader, as after a restart, sees the same record.
  EXPECT_TRUE(FinishedJobs(*Folder::Open(root.path())).Contains(5000));
}

TEST_F(SpoolTest, ARefusedResultIsKeptAsideAndNoLongerOffered) {
  JobResult r;
  r.JobId = 11;
  ASSERT_TRUE(spool.submitJobResult(r).ok());
  // Saved before the refusal to show that the file is kept unchanged under its new name.
  const std::string stored = ReadText(submit("job_11.result"));
  ASSERT_TRUE(spool.refuseResult(r).ok());
  EXPECT_FALSE(FileExists(submit("job_11.result")));
  EXPECT_EQ(ReadText(submit("job_11.result.refused")), stored);
  auto next = spool.loadJobResult();
  ASSERT_TRUE(next.ok()) << next.message();
  // The refused file no longer ends in `.result`, and with nothing else in the folder the load
  // finds no result waiting.
  EXPECT_FALSE(next->has_value());
}

}  // namespace
}  // namespace rovuduv::jobs
