/*
 * Exercises the log rotator on real files in a temporary folder: rotation at creation and on
 * reaching a line, size or day limit, what happens when a step fails, and the pruning that
 * follows. Creation moves an existing log to a dated name and opens an empty one. A write first
 * rotates if a limit has been reached, then writes and counts. Time comes from a fake clock,
 * failures from a FileSystem subclass, and error reports go into a capture, so that results can be
 * compared exactly. Pruning walks run beside the writer, and WaitForPruning lets them finish.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "diag/file_rotator.hpp"
#include "logging/capture.hpp"
#include "rotator_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::diag {
namespace {

using test::FakeClock;
using test::Names;
using test::Slurp;
namespace fs = std::filesystem;

// Gives each test a folder, a clock and a capture of its own. The clock starts at local noon and
// stands still until a test sets it, which fixes the date in the rotated names. Settings point at
// clock_; a rotator made in a test body is destroyed before the fixture and so does not outlive
// it.
class FileRotatorTest : public ::testing::Test {
 protected:
  // A limit of 0 turns that check off, which lets a test try one limit alone. Daily, fs and prune
  // keep their defaults unless the test sets them afterwards.
  RotatorSettings Settings(int64_t maxLines, int64_t maxSize) {
    RotatorSettings s;
    s.MaxLines = maxLines;
    s.MaxSize = maxSize;
    s.clock = &clock_;
    return s;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  void Put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(Path(name), text, 0644).ok()) << name;
  }

  testing::TempDir dir_;
  FakeClock clock_{test::LocalTime(2026, 3, 5, 12, 0, 0)};
  logging::ScopedCapture capture_;
};

// One state of the folder before the start and the outcome expected. rotatedText is compared only
// if rotatedTo is set, so a name with an empty text stands for an empty rotated file, as in
// EmptyLog.
struct StartCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // present before the start
  std::vector<std::string> folders;                        // present before the start
  std::string rotatedTo;                                   // where kestor.log went; "" none
  std::string rotatedText;
};

class RotationAtStartTest : public FileRotatorTest,
                            public ::testing::WithParamInterface<StartCase> {};

TEST_P(RotationAtStartTest, MovesTheOldLogToTheNextFreeName) {
  const StartCase& c = GetParam();
  for (const auto& [name, text] : c.files) Put(name, text);
  for (const auto& name : c.folders) ASSERT_TRUE(fs::create_directory(Path(name)));
  // Fixes the mask so that the mode check below shows what the rotator asked for: 0640 passes
  // through 022 unchanged, while 0666 would come out as 0644.
  test::ScopedUmask mask(022);
  auto r = newLogFileRotator(Path("kestor.log"), Settings(1000000, 16777216));
  ASSERT_TRUE(r.ok()) << r.message();
  (*r)->WaitForPruning();

  EXPECT_EQ(Slurp(Path("kestor.log")), "");
  struct stat st;
  ASSERT_EQ(::stat(Path("kestor.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (!c.rotatedTo.empty()) {
    EXPECT_EQ(Slurp(Path(c.rotatedTo)), c.rotatedText);
  }
  // The counters describe the new, empty file; the lines and bytes of the old one went with it.
  EXPECT_EQ((*r)->lineCount(), 0);
  EXPECT_EQ((*r)->byteCount(), 0);
  EXPECT_EQ(capture_.Err(), "");
}

// The number is the first free one for the current day, counting from 0001. A folder takes up a
// number just as a file does, files of another day do not, and an empty log is moved like a full
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationAtStartTest,
    ::testing::Values(StartCase{"NoLogYet", {}, {}, "", ""},
                      StartCase{"ExistingLog",
                                {{"kestor.log", "one\ntwo\n"}},
                                {},
                                "kestor.2026-03-05.0001.log",
                                "one\ntwo\n"},
                      StartCase{
                          "EmptyLog", {{"kestor.log", ""}}, {}, "kestor.2026-03-05.0001.log", ""},
                      StartCase{"FirstNumbersTaken",
                                {{"kestor.log", "new\n"},
                                 {"kestor.2026-03-05.0001.log", "a\n"},
                                 {"kestor.2026-03-05.0002.log", "b\n"}},
                                {},
                                "kestor.2026-03-05.0003.log",
                                "new\n"},
                      StartCase{"NameTakenByAFolder",
                                {{"kestor.log", "new\n"}},
                                {"kestor.2026-03-05.0001.log"},
                                "kestor.2026-03-05.0002.log",
                                "new\n"},
                      StartCase{"OtherDaysDoNotCount",
                                {{"kestor.log", "new\n"}, {"kestor.2026-03-04.0001.log", ""}},
                                {},
                                "kestor.2026-03-05.0001.log",
                                "new\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a local user could leave under the log's name: none of it is moved or opened, nothing
// is made elsewhere, and the rotator is not made.
TEST_F(FileRotatorTest, LogThatIsNotTheAgentsOwnFileIsNeitherMovedNorOpened) {
  // Holds the target of the planted links. Its content and its list of names are checked after
  // each case to show that nothing was reached through them.
  ASSERT_TRUE(fs::create_directory(Path("elsewhere")));
  Put("elsewhere/target.log", "theirs\n");
  const std::string log = Path("kestor.log");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"folder", [&] { fs::create_directory(log); }, "is a directory"},
      {"link", [&] { fs::create_symlink(Path("elsewhere/target.log"), log); },
       "too many levels of symbolic links"},
      {"dangling link", [&] { fs::create_symlink(Path("elsewhere/new.log"), log); },
       "too many levels of symbolic links"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, "not a regular file"},
      {"hard link", [&] { fs::create_hard_link(Path("elsewhere/target.log"), log); },
       "has 2 links"},
  };
  // Only root can give a file away with chown, so this case is left out for other users.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&] {
                       Put("kestor.log", "planted\n");
                       ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                     },
                     "owned by uid 65534"});
  }
  // All cases use the one log path, so each is planted just before its check and removed after it.
  for (const Case& c : cases) {
    c.plant();
    struct stat before;
    ASSERT_EQ(::lstat(log.c_str(), &before), 0) << c.name;
    auto r = newLogFileRotator(log, Settings(1000000, 16777216));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(),
              "FileRotator.doRotate: restart rotator failed: open " + log + ": " + c.cause + "\n")
        << c.name;
    struct stat after;
    ASSERT_EQ(::lstat(log.c_str(), &after), 0) << c.name;
    // Taken with lstat on both sides, so for a link it is the link itself that must still be there
    // and not merely its target.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    // A move would leave a numbered name beside the log.
    EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"elsewhere", "kestor.log"})) << c.name;
    // Following the dangling link would have created new.log here.
    EXPECT_EQ(Names(Path("elsewhere")), std::vector<std::string>{"target.log"}) << c.name;
    EXPECT_EQ(Slurp(Path("elsewhere/target.log")), "theirs\n") << c.name;
    // Deletes the planted entry alone: for a link the target stays, and for the hard link the
    // count of target.log drops back to 1 before the next case.
    fs::remove(log);
  }
}

// The folder moved aside and a link put in its place after the start: the log goes on in the
// folder that was opened, and nothing reaches the link's target.
TEST_F(FileRotatorTest, FolderSwappedAfterTheStartRedirectsNothing) {
  ASSERT_TRUE(fs::create_directory(Path("trace")));
  ASSERT_TRUE(fs::create_directory(Path("elsewhere")));
  // With a limit of one line, every write after the first is due for a rotation.
  auto r = newLogFileRotator(Path("trace/kestor.log"), Settings(1, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE((*r)->Write("1\n").ok());
  fs::rename(Path("trace"), Path("aside"));
  fs::create_directory_symlink(Path("elsewhere"), Path("trace"));
  ASSERT_TRUE((*r)->Write("2\n").ok());  // rotates
  (*r)->WaitForPruning();
  EXPECT_TRUE(Names(Path("elsewhere")).empty());
  EXPECT_EQ(Slurp(Path("aside/kestor.2026-03-05.0001.log")), "1\n");
  EXPECT_EQ(Slurp(Path("aside/kestor.log")), "2\n");

  // Removed: the log is not made again elsewhere, not even where the folder stood.
  fs::remove_all(Path("aside"));
  fs::remove(Path("trace"));
  ASSERT_TRUE(fs::create_directory(Path("trace")));
  // This write is due for a rotation too, but the folder that was opened no longer exists. It has
  // to fail rather than fall back to the path, where a new folder now stands.
  EXPECT_FALSE((*r)->Write("3\n").ok());
  (*r)->WaitForPruning();
  EXPECT_TRUE(Names(Path("trace")).empty());
  EXPECT_TRUE(Names(Path("elsewhere")).empty());
}

TEST_F(FileRotatorTest, CleansThePathAndNamesExtensionlessFilesWithLog) {
  ASSERT_TRUE(fs::create_directory(Path("sub")));
  Put("sub/kestor", "old\n");
  // No folder x exists, so the path has to be cleaned as text, without asking the file system:
  // "x/.." cancels out, and the doubled and trailing slashes go.
  auto r = newLogFileRotator(dir_.path() + "//sub/./x/../kestor/", Settings(1000000, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  (*r)->WaitForPruning();
  EXPECT_EQ((*r)->Filename(), Path("sub/kestor"));
  // Without an extension the active file keeps its bare name, and only the rotated one gets
  // ".log".
  EXPECT_EQ(Names(Path("sub")), (std::vector<std::string>{"kestor", "kestor.2026-03-05.0001.log"}));
  EXPECT_EQ(Slurp(Path("sub/kestor.2026-03-05.0001.log")), "old\n");
}

TEST_F(FileRotatorTest, RotatesAfterMaxLinesWrites) {
  auto r = newLogFileRotator(Path("kestor.log"), Settings(3, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  for (const char* line : {"1\n", "2\n", "3\n"}) ASSERT_TRUE((*r)->Write(line).ok());
  // The limit is checked before a write, not after it: the third line fills the file, and the
  // fourth one moves it away first.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"kestor.log"}));
  auto n = (*r)->Write("4\n");
  ASSERT_TRUE(n.ok()) << n.message();
  // The count returned is that of the bytes in this write, "4\n", whether or not it caused a
  // rotation.
  EXPECT_EQ(*n, 2u);
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.2026-03-05.0001.log")), "1\n2\n3\n");
  EXPECT_EQ(Slurp(Path("kestor.log")), "4\n");
  EXPECT_EQ((*r)->lineCount(), 1);
}

TEST_F(FileRotatorTest, RotatesOnceTheFileHoldsMaxSizeBytes) {
  auto r = newLogFileRotator(Path("kestor.log"), Settings(0, 10));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE((*r)->Write("12345678").ok());
  ASSERT_TRUE((*r)->Write("abcd").ok());  // reaches the limit and still goes into this file
  // The day changes between the last write and the rotation. The rotated name carries the day on
  // which the file is moved, not the day its text was written.
  clock_.Set(test::LocalTime(2026, 3, 6, 0, 0, 1));
  ASSERT_TRUE((*r)->Write("x").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.2026-03-06.0001.log")), "12345678abcd");
  EXPECT_EQ(Slurp(Path("kestor.log")), "x");
  // 8 + 4 bytes left with the old file, so counting starts again with the single byte of "x".
  EXPECT_EQ((*r)->byteCount(), 1);
}

TEST_F(FileRotatorTest, DailyRotationWithoutLimitsUsesUnnumberedNames) {
  RotatorSettings s = Settings(0, 0);
  // With both limits at 0, only the change of day can make a write rotate.
  s.Daily = true;
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE((*r)->Write("day one\n").ok());
  clock_.Set(test::LocalTime(2026, 3, 6, 9, 0, 0));
  ASSERT_TRUE((*r)->Write("day two\n").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.2026-03-06.log")), "day one\n");
  EXPECT_EQ(Slurp(Path("kestor.log")), "day two\n");
}

// A file system whose renames or writes fail with a chosen error while `failing` is set.
class FailingFileSystem : public FileSystem {
 public:
  enum class Call { kRename, kWrite };
  FailingFileSystem(Call call, int err) : call_(call), err_(err) {}
  // Passes through to the real file system unless this kind of call is the chosen one and failing
  // is set, so everything else in a test happens for real.
  int RenameAt(int a, const char* b, int c, const char* d, unsigned flags) override {
    if (failing && call_ == Call::kRename) return Fail();
    return FileSystem::RenameAt(a, b, c, d, flags);
  }
  ssize_t Write(int fd, const void* buf, size_t count) override {
    if (failing && call_ == Call::kWrite) return Fail();
    return FileSystem::Write(fd, buf, count);
  }
  // Starts out false so that the rotator can be created normally; a test sets it once the rotator
  // is running.
  bool failing = false;

 private:
  // Behaves like a failed system call, with -1 and errno set, because the rotator's message is
  // made from that error: EACCES shows up as "permission denied".
  int Fail() {
    errno = err_;
    return -1;
  }
  Call call_;
  int err_;
};

TEST_F(FileRotatorTest, FailedRenameReopensTheFileWithItsCountersRestored) {
  // Declared before the rotator, which is given a pointer to it, and therefore destroyed after it.
  FailingFileSystem refusing(FailingFileSystem::Call::kRename, EACCES);
  bool& refuse = refusing.failing;
  RotatorSettings s = Settings(0, 500);
  s.fs = &refusing;
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  // One write of 500 bytes holding 10 line feeds: 1 line by the write counter.
  std::string block;
  // Each round adds 49 letters and a line feed, so ten rounds make 500 bytes, exactly the size
  // limit. The next write is then due for a rotation.
  for (int i = 0; i < 10; ++i) block += std::string(49, 'a' + i) + "\n";
  ASSERT_TRUE((*r)->Write(block).ok());
  EXPECT_EQ((*r)->lineCount(), 1);
  refuse = true;
  // The rotation fails but the write does not: the log is opened again under its old name and
  // takes the text.
  ASSERT_TRUE((*r)->Write("z").ok());
  (*r)->WaitForPruning();
  // Reopened: 10 lines and 500 bytes counted from the file, then the write.
  EXPECT_EQ((*r)->lineCount(), 11);
  EXPECT_EQ((*r)->byteCount(), 501);
  EXPECT_EQ(Slurp(Path("kestor.log")), block + "z");
  const std::string path = Path("kestor.log");
  const std::string report =
      "FileRotator.Write: rotate failed: FileRotator.doRotate: rename failed: rename " + path +
      " " + Path("kestor.2026-03-05.0001.log") + ": permission denied\n, path: " + path + "\n";
  // A failed rotation is reported here and not to the caller, whose write went through.
  EXPECT_EQ(capture_.Err(), report);
  // Still over the limit: every write tries again.
  ASSERT_TRUE((*r)->Write("y").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(capture_.Err(), report + report);
}

// A pruning walk that holds until the test lets it go, and records what it was given.
class HeldWalks {
 public:
  // Records the walk and signals before it blocks, so that WaitForWalks can return while the walk
  // is still held. Waiting gives up the lock, which lets the other methods in.
  void Walk(const PruneJob& job) {
    std::unique_lock lock(mu_);
    nows_.push_back(job.nowSeconds);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Counts walks that have begun, not ones that have ended. It has no time limit, so a walk that
  // does not start would hang the test.
  void WaitForWalks(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return nows_.size() >= n; });
  }
  // The flag stays set, so later walks pass straight through without another call.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since a walk may add to the list at the same time.
  std::vector<int64_t> Nows() {
    std::lock_guard lock(mu_);
    return nows_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;      // guarded by mu_
  std::vector<int64_t> nows_;  // guarded by mu_: one per walk begun
};

TEST_F(FileRotatorTest, RotationDuringAWalkGetsAWalkOfItsOwn) {
  HeldWalks walks;
  RotatorSettings s = Settings(1, 0);
  // Runs on the walk's side and refers to locals of this test, so WaitForPruning has to come
  // before the test ends.
  s.prune = [&](const PruneJob& job) {
    EXPECT_EQ(job.Filename, Path("kestor.log"));
    // The path is split before its extension; this part and the suffix enclose the date and number
    // of a rotated name.
    EXPECT_EQ(job.fileNameOnly, Path("kestor"));
    EXPECT_EQ(job.suffix, ".log");
    // Not set by this test, so this is the default.
    EXPECT_EQ(job.MaxDays, 7);
    ASSERT_TRUE(job.folder.has_value());
    EXPECT_EQ(job.folder->path(), dir_.path());
    walks.Walk(job);
  };
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  // Without this wait the rotations could come before the first walk began, and there would be no
  // walk in progress for them to fall into.
  walks.WaitForWalks(1);  // the creation's walk, held
  const int64_t first = test::Seconds(clock_.Now());
  // Rotations while it is held, the last one a minute later: the files they made may lie
  // behind the walk, so one more walk follows it, as of the last rotation. They share it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*r)->Write("line\n").ok());
  clock_.Set(test::LocalTime(2026, 3, 5, 12, 1, 0));
  ASSERT_TRUE((*r)->Write("line\n").ok());
  // Of the five writes, the first goes into the empty log and the other four each rotate first.
  // That makes four rotated files besides the log, while the walk is still held.
  EXPECT_EQ(Names(dir_.path()).size(), 5u);  // the log and four rotated files
  walks.Release();
  (*r)->WaitForPruning();
  // Two walks for the creation and four rotations: the held one with its own time, and a single
  // later one with the time of the last rotation, 60 seconds on.
  EXPECT_EQ(walks.Nows(), (std::vector<int64_t>{first, first + 60}));

  // With no walk running, the next rotation starts one at once.
  ASSERT_TRUE((*r)->Write("line\n").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(walks.Nows().size(), 3u);
}

TEST_F(FileRotatorTest, NoFreeNumberLeavesTheFileInPlace) {
  auto r = newLogFileRotator(Path("kestor.log"), Settings(1, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  char name[64];
  // Takes every number from 0001 to 9999. Empty files will do, since it is the name that counts.
  // The rotator was made before this, when there was no log to move, so its creation did not need
  // a free number.
  for (int n = 1; n <= 9999; ++n) {
    std::snprintf(name, sizeof name, "kestor.2026-03-05.%04d.log", n);
    std::FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The log is still empty, so this write is not due for a rotation and only fills the one line
  // allowed.
  ASSERT_TRUE((*r)->Write("first\n").ok());
  ASSERT_TRUE((*r)->Write("second\n").ok());  // due, but no name is free: stays in this file
  (*r)->WaitForPruning();
  const std::string path = Path("kestor.log");
  EXPECT_EQ(capture_.Err(),
            "FileRotator.Write: rotate failed: FileRotator.doRotate: cannot find free file name "
            "number to rename " +
                path + "\n, path: " + path + "\n");
  EXPECT_EQ(Slurp(path), "first\nsecond\n");

  // At creation the same failure is returned and the file is left as it is.
  auto again = newLogFileRotator(path, Settings(1, 0));
  // A write can carry on in the old file, but creation has to give up, since the old log could not
  // be moved out of the way.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(),
            "FileRotator.doRotate: cannot find free file name number to rename " + path + "\n");
  EXPECT_EQ(Slurp(path), "first\nsecond\n");
}

TEST_F(FileRotatorTest, FullDiskFailsTheWriteAndCountsNothing) {
  FailingFileSystem disk(FailingFileSystem::Call::kWrite, ENOSPC);
  bool& full = disk.failing;
  RotatorSettings s = Settings(0, 0);
  s.fs = &disk;
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE((*r)->Write("kept\n").ok());
  // Set only after a good write, so the counters already hold 1 line and 5 bytes that the failure
  // must leave alone.
  full = true;
  // Unlike a failed rotation, a failed write is returned to the caller, with the path and the
  // cause.
  auto n = (*r)->Write("lost\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "write " + Path("kestor.log") + ": no space left on device");
  full = false;
  ASSERT_TRUE((*r)->Write("again\n").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.log")), "kept\nagain\n");
  EXPECT_EQ((*r)->lineCount(), 2);
  // "kept\n" has 5 bytes and "again\n" 6. The lost write adds neither to these 11 bytes nor to the
  // 2 lines.
  EXPECT_EQ((*r)->byteCount(), 11);
}

TEST_F(FileRotatorTest, ActiveFileThatCannotBeReopenedFailsWrites) {
  // A missing folder is not created for the log; the error names the folder and not the file.
  auto r = newLogFileRotator(Path("logs/kestor.log"), Settings(1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + Path("logs") + ": no such file or directory");

  ASSERT_TRUE(fs::create_directory(Path("logs")));
  auto ok = newLogFileRotator(Path("logs/kestor.log"), Settings(1, 0));
  ASSERT_TRUE(ok.ok()) << ok.message();
  ASSERT_TRUE((*ok)->Write("1\n").ok());
  // The folder goes away: the rotation moves nothing and cannot open a new file.
  fs::remove_all(Path("logs"));
  // Due for a rotation because the limit is one line. With the log and its folder gone there is no
  // file left to write to, so this time the failed rotation also fails the write.
  auto n = (*ok)->Write("2\n");
  (*ok)->WaitForPruning();
  ASSERT_FALSE(n.ok());
  const std::string path = Path("logs/kestor.log");
  // Searches for the report instead of comparing the whole capture, so other text around it does
  // not matter.
  EXPECT_NE(capture_.Err().find("FileRotator.Write: rotate failed: FileRotator.doRotate: restart "
                                "rotator failed: open " +
                                path + ": no such file or directory\n, path: " + path + "\n"),
            std::string::npos)
      << capture_.Err();
  // Every later write tries again.
  capture_.Clear();
  // The capture was emptied just before, so the report found below can only come from after that
  // point: the rotator has not given up after its first failure.
  EXPECT_FALSE((*ok)->Write("3\n").ok());
  (*ok)->WaitForPruning();
  EXPECT_NE(capture_.Err().find("restart rotator failed"), std::string::npos) << capture_.Err();
}

}  // namespace
}  // namespace rovuduv::diag
