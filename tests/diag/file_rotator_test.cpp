#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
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

class FileRotatorTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ((*r)->lineCount(), 0);
  EXPECT_EQ((*r)->byteCount(), 0);
  EXPECT_EQ(capture_.Err(), "");
}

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

TEST_F(FileRotatorTest, LogThatIsAFolderIsMovedAwayLikeAFile) {
  ASSERT_TRUE(fs::create_directory(Path("kestor.log")));
  Put("kestor.log/inside.txt", "x");
  auto r = newLogFileRotator(Path("kestor.log"), Settings(1000000, 16777216));
  ASSERT_TRUE(r.ok()) << r.message();
  (*r)->WaitForPruning();
  EXPECT_TRUE(fs::is_regular_file(Path("kestor.log")));
  EXPECT_EQ(Slurp(Path("kestor.2026-03-05.0001.log/inside.txt")), "x");
}

TEST_F(FileRotatorTest, CleansThePathAndNamesExtensionlessFilesWithLog) {
  ASSERT_TRUE(fs::create_directory(Path("sub")));
  Put("sub/kestor", "old\n");
  auto r = newLogFileRotator(dir_.path() + "//sub/./x/../kestor/", Settings(1000000, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  (*r)->WaitForPruning();
  EXPECT_EQ((*r)->Filename(), Path("sub/kestor"));
  EXPECT_EQ(Names(Path("sub")), (std::vector<std::string>{"kestor", "kestor.2026-03-05.0001.log"}));
  EXPECT_EQ(Slurp(Path("sub/kestor.2026-03-05.0001.log")), "old\n");
}

TEST_F(FileRotatorTest, RotatesAfterMaxLinesWrites) {
  auto r = newLogFileRotator(Path("kestor.log"), Settings(3, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  for (const char* line : {"1\n", "2\n", "3\n"}) ASSERT_TRUE((*r)->Write(line).ok());
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"kestor.log"}));
  auto n = (*r)->Write("4\n");
  ASSERT_TRUE(n.ok()) << n.message();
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
  clock_.Set(test::LocalTime(2026, 3, 6, 0, 0, 1));
  ASSERT_TRUE((*r)->Write("x").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.2026-03-06.0001.log")), "12345678abcd");
  EXPECT_EQ(Slurp(Path("kestor.log")), "x");
  EXPECT_EQ((*r)->byteCount(), 1);
}

TEST_F(FileRotatorTest, DailyRotationWithoutLimitsUsesUnnumberedNames) {
  RotatorSettings s = Settings(0, 0);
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

TEST_F(FileRotatorTest, FailedRenameReopensTheFileWithItsCountersRestored) {
  bool refuse = false;
  RotatorSettings s = Settings(0, 500);
  s.fs.rename = [&](const char* from, const char* to) {
    if (!refuse) return ::rename(from, to);
    errno = EACCES;
    return -1;
  };
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  // One write of 500 bytes holding 10 line feeds: 1 line by the write counter.
  std::string block;
  for (int i = 0; i < 10; ++i) block += std::string(49, 'a' + i) + "\n";
  ASSERT_TRUE((*r)->Write(block).ok());
  EXPECT_EQ((*r)->lineCount(), 1);
  refuse = true;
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
  EXPECT_EQ(capture_.Err(), report);
  // Still over the limit: every write tries again.
  ASSERT_TRUE((*r)->Write("y").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(capture_.Err(), report + report);
}

TEST_F(FileRotatorTest, OnePruningWalkAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int walks = 0;
  RotatorSettings s = Settings(1, 0);
  s.prune = [&](const PruneJob& job) {
    std::unique_lock lock(mu);
    ++walks;
    EXPECT_EQ(job.Filename, Path("kestor.log"));
    EXPECT_EQ(job.fileNameOnly, Path("kestor"));
    EXPECT_EQ(job.suffix, ".log");
    EXPECT_EQ(job.MaxDays, 7);
    EXPECT_EQ(job.nowSeconds, test::Seconds(clock_.Now()));
    cv.wait(lock, [&] { return release; });
  };
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  // Each write rotates while the first walk still runs: no second walk is started.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*r)->Write("line\n").ok());
  EXPECT_EQ(Names(dir_.path()).size(), 5u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (*r)->WaitForPruning();
  EXPECT_EQ(walks, 1);
  // Once it has ended, the next rotation walks again.
  ASSERT_TRUE((*r)->Write("line\n").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(walks, 2);
}

TEST_F(FileRotatorTest, NoFreeNumberLeavesTheFileInPlace) {
  auto r = newLogFileRotator(Path("kestor.log"), Settings(1, 0));
  ASSERT_TRUE(r.ok()) << r.message();
  char name[64];
  for (int n = 1; n <= 9999; ++n) {
    std::snprintf(name, sizeof name, "kestor.2026-03-05.%04d.log", n);
    std::FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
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
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(),
            "FileRotator.doRotate: cannot find free file name number to rename " + path + "\n");
  EXPECT_EQ(Slurp(path), "first\nsecond\n");
}

TEST_F(FileRotatorTest, FullDiskFailsTheWriteAndCountsNothing) {
  bool full = false;
  RotatorSettings s = Settings(0, 0);
  s.fs.write = [&](int fd, const void* p, size_t n) -> ssize_t {
    if (!full) return ::write(fd, p, n);
    errno = ENOSPC;
    return -1;
  };
  auto r = newLogFileRotator(Path("kestor.log"), s);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE((*r)->Write("kept\n").ok());
  full = true;
  auto n = (*r)->Write("lost\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "write " + Path("kestor.log") + ": no space left on device");
  full = false;
  ASSERT_TRUE((*r)->Write("again\n").ok());
  (*r)->WaitForPruning();
  EXPECT_EQ(Slurp(Path("kestor.log")), "kept\nagain\n");
  EXPECT_EQ((*r)->lineCount(), 2);
  EXPECT_EQ((*r)->byteCount(), 11);
}

TEST_F(FileRotatorTest, ActiveFileThatCannotBeReopenedFailsWritesUntilItCanBe) {
  auto r = newLogFileRotator(Path("logs/kestor.log"), Settings(1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "FileRotator.doRotate: restart rotator failed: open " +
                             Path("logs/kestor.log") + ": no such file or directory\n");

  ASSERT_TRUE(fs::create_directory(Path("logs")));
  auto ok = newLogFileRotator(Path("logs/kestor.log"), Settings(1, 0));
  ASSERT_TRUE(ok.ok()) << ok.message();
  ASSERT_TRUE((*ok)->Write("1\n").ok());
  // The folder goes away: the rotation moves nothing and cannot open a new file.
  fs::remove_all(Path("logs"));
  auto n = (*ok)->Write("2\n");
  (*ok)->WaitForPruning();
  ASSERT_FALSE(n.ok());
  const std::string path = Path("logs/kestor.log");
  EXPECT_NE(capture_.Err().find("FileRotator.Write: rotate failed: FileRotator.doRotate: restart "
                                "rotator failed: open " +
                                path + ": no such file or directory\n, path: " + path + "\n"),
            std::string::npos)
      << capture_.Err();
  ASSERT_TRUE(fs::create_directory(Path("logs")));
  ASSERT_TRUE((*ok)->Write("3\n").ok());
  (*ok)->WaitForPruning();
  EXPECT_EQ(Slurp(path), "3\n");
}

}  // namespace
}  // namespace rovuduv::diag
