/*
 * Checks trace and log output written through a rotating file logger, from the tracing macro down
 * to the bytes on disk. The fixture builds the logger over a temporary folder and a fake clock, so
 * the expected text can be compared exactly. Two tests install it behind the global tracer and run
 * a pair of nested traced functions; the third calls the logger directly from several threads.
 * Teardown must detach the tracer before the folder goes away.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "diag/file_rotator.hpp"
#include "diag/trace_log.hpp"
#include "logging/capture.hpp"
#include "rotator_test_util.hpp"
#include "testing/temp_dir.hpp"
#include "trace/trace.hpp"

namespace rovuduv::diag {
namespace {

using test::FakeClock;
using test::Slurp;
namespace fs = std::filesystem;

int lsJobs() {
  ROVUDUV_TRACE();
  return 1;
}

// The nested call yields depths 0 and 1 in the trace, and the result 2 shows that both bodies ran
// whatever became of their lines.
int peekJob() {
  ROVUDUV_TRACE();
  return lsJobs() + 1;
}

// A disk that is full while `full` is set.
class FullDisk : public FileSystem {
 public:
  ssize_t Write(int fd, const void* buf, size_t count) override {
    if (!full) return FileSystem::Write(fd, buf, count);
    errno = ENOSPC;
    return -1;
  }
  bool full = true;
};

class TraceFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<RotatingFileLogger> Logger(RotatorSettings s) {
    // Replaces any clock in the caller's settings, so the rotator and the logger read the same
    // fake time.
    s.clock = &clock_;
    auto r = newLogFileRotator(dir_ / "kestor.log", std::move(s));
    EXPECT_TRUE(r.ok()) << r.message();
    // The fixture keeps a share of each logger so that TearDown can still wait on its file after
    // the tracer is uninstalled.
    loggers_.push_back(std::make_shared<RotatingFileLogger>(std::move(r).value(), clock_));
    return loggers_.back();
  }
  void Install(std::shared_ptr<RotatingFileLogger> logger) {
    trace::Options o;
    o.CustomLogger = std::move(logger);
    trace::Install(trace::newTrace(std::move(o)));
  }
  void TearDown() override {
    trace::Uninstall();
    // The tracer outlives the test; its pruning walks must not outlive the folder.
    for (auto& l : loggers_) l->file().WaitForPruning();
  }

  testing::TempDir dir_;
  FakeClock clock_{test::LocalTime(2026, 3, 5, 7, 8, 9)};
  logging::ScopedCapture capture_;
  FullDisk disk_;  // outlives the loggers that write through it
  std::vector<std::shared_ptr<RotatingFileLogger>> loggers_;
};

TEST_F(TraceFileTest, LinesCarryTheLocalDateAndTime) {
  Install(Logger({}));
  EXPECT_EQ(peekJob(), 2);
  EXPECT_EQ(Slurp(dir_ / "kestor.log"),
            "2026/03/05 07:08:09 [ 0]ENTER: peekJob\n"
            "2026/03/05 07:08:09 [ 1]  ENTER: lsJobs\n"
            "2026/03/05 07:08:09 [ 1]  EXIT:  lsJobs\n"
            "2026/03/05 07:08:09 [ 0]EXIT:  peekJob\n");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(TraceFileTest, FullDiskLosesLinesSilentlyAndTheWorkGoesOn) {
  bool& full = disk_.full;
  RotatorSettings s;
  s.fs = &disk_;
  Install(Logger(s));
  EXPECT_EQ(peekJob(), 2);
  // The settings hold a pointer to disk_, so this reaches the logger already installed. The four
  // lines of the first call are lost and only the second call's four are in the file.
  full = false;
  EXPECT_EQ(peekJob(), 2);
  // The depth stayed balanced while lines were lost.
  EXPECT_EQ(Slurp(dir_ / "kestor.log"),
            "2026/03/05 07:08:09 [ 0]ENTER: peekJob\n"
            "2026/03/05 07:08:09 [ 1]  ENTER: lsJobs\n"
            "2026/03/05 07:08:09 [ 1]  EXIT:  lsJobs\n"
            "2026/03/05 07:08:09 [ 0]EXIT:  peekJob\n");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(TraceFileTest, ThreadsWriteWholeLinesAcrossRotations) {
  RotatorSettings s;
  s.MaxLines = 250;
  s.MaxSize = 0;
  auto logger = Logger(s);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be references
    // since the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger->Output(fmt::format("thread {} line {} {}\n", t, i, std::string(i % 50, '#')));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pruning must be over before the folder is listed, or files could change during the walk.
  logger->file().WaitForPruning();

  std::map<std::string, int> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    ++files;
    std::istringstream in(Slurp(e.path().string()));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++seen[line];
      ++count;
    }
    EXPECT_LE(count, 250) << e.path();
  }
  // 4 * 300 = 1200 lines fill four files of 250 and leave 200 for a fifth: 1200 / 250 + 1 = 5.
  EXPECT_EQ(files, kThreads * kLines / 250 + 1);
  // Thread and line number make each text unique, so a torn or merged line would show up as a
  // wrong key or a wrong count.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string want =
          fmt::format("2026/03/05 07:08:09 thread {} line {} {}", t, i, std::string(i % 50, '#'));
      // A missing line is inserted by the lookup with count 0, and so fails here too.
      ASSERT_EQ(seen[want], 1) << want;
    }
  }
  EXPECT_EQ(capture_.Err(), "");
}

}  // namespace
}  // namespace rovuduv::diag
