/*
 * Checks that a CPU or memory profile lands in a fresh numbered folder under TMPDIR, that its
 * start and stop lines are logged, and that an interrupt closes it properly. Each test points
 * TMPDIR at a folder of its own, starts a profile, then compares the folders found there and the
 * log lines with what it expects. CPU profiling runs inside the test process, the successful
 * memory profile in a separate probe program, and the interrupt case in a death-test child.
 */
#include "diag/profiler.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/sanitizers.hpp"
#include "settings/paths.hpp"

#include "runtime/runtime_test_util.hpp"

namespace rovuduv::diag {
namespace {

namespace fs = std::filesystem;
using runtime::test::CaptureLog;
using runtime::test::EnvGuard;
using runtime::test::TempDir;

// The profile folders made under `tmp`.
std::vector<fs::path> ProfileDirs(const std::string& tmp) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    // The length check rejects a bare "profile", for which the digit search would start at the end
    // and find nothing wrong. "profile12" passes; "profile1a" does not.
    if (name.rfind("profile", 0) == 0 && name.size() > 7 &&
        name.find_first_not_of("0123456789", 7) == std::string::npos) {
      dirs.push_back(e.path());
    }
  }
  return dirs;
}

// The profiler's lines of the plain logger, without the "YYYY/MM/DD HH:MM:SS " stamp. The
// profiling libraries print lines of their own, which are skipped.
std::vector<std::string> PlainLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a newline is taken to the end of the text.
    std::string line = text.substr(i, j == std::string::npos ? j : j - i);
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters, so the message starts at index 20. The
    // length check comes first because compare throws when its start lies beyond the end of the
    // string.
    if (line.size() > 20 && line.compare(20, 9, "profile: ") == 0) lines.push_back(line.substr(20));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return lines;
}

TEST(ProfilerTest, CpuProfileWritesIntoNewTemporaryFolder) {
  TempDir tmp;
  EnvGuard tmpdir("TMPDIR", tmp.path().c_str());
  EnvGuard cpuprofile("CPUPROFILE", nullptr);
  CaptureLog log;
  auto profile = StartProfile(ProfileKind::Cpu);
  ASSERT_TRUE(profile.ok()) << profile.message();
  const auto dirs = ProfileDirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  const std::string path = (dirs[0] / "cpu.pprof").string();
  EXPECT_EQ((*profile)->path(), path);
  (*profile)->Stop();
  (*profile)->Stop();  // a second stop does nothing
  profile->reset();
  // The whole list is compared, so a second "disabled" line from the repeated Stop or from the
  // destruction would fail here.
  EXPECT_EQ(PlainLines(log.Err()),
            (std::vector<std::string>{"profile: cpu profiling enabled, " + path,
                                      "profile: cpu profiling disabled, " + path}));
  EXPECT_TRUE(fs::exists(path));
}

TEST(ProfilerTest, MemoryProfileNeedsTcmalloc) {
  TempDir tmp;
  EnvGuard tmpdir("TMPDIR", tmp.path().c_str());
  CaptureLog log;
  // The refusal below is only expected while this process runs without the heap profiler, so that
  // is settled first.
  ASSERT_FALSE(HeapProfilerAvailable());
  auto profile = StartProfile(ProfileKind::Memory);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.message(), kSanitized ? "memory profiling is not available in a sanitizer build"
                                          : "memory profiling needs tcmalloc as the allocator "
                                            "(libtcmalloc_and_profiler.so.4 preloaded)");
  // A refused start must leave no empty profile folder and log nothing; the caller gets the reason
  // in the status alone.
  EXPECT_TRUE(ProfileDirs(tmp.path()).empty());
  EXPECT_EQ(log.Err(), "");
}

// Returns the probe's standard output and error together. `status` receives the raw wait status
// from pclose, so callers need WEXITSTATUS to get the exit code.
std::string RunProbe(const std::string& mode, const std::string& tmp, int* status) {
  const std::string command = "TMPDIR='" + tmp + "' '" + ROVUDUV_BINARY_DIR +
                              "/tests/diag/profile_probe' " + mode + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(ProfilerTest, MemoryProfileThroughPreloadedTcmalloc) {
  TempDir tmp;
  int status = 0;
  const std::string out = RunProbe("mem", tmp.path(), &status);
  if (kSanitized) {
    // 3 is the probe's own exit code for a profile that did not start.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(out.find("memory profiling is not available in a sanitizer build"),
              std::string::npos);
    return;
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  const auto dirs = ProfileDirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u) << out;
  const std::string path = (dirs[0] / "mem.pprof").string();
  EXPECT_EQ(PlainLines(out),
            (std::vector<std::string>{"profile: memory profiling enabled (rate 4096), " + path,
                                      "profile: memory profiling disabled, " + path}));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_GT(fs::file_size(path), 0u);
}

TEST(ProfilerDeathTest, InterruptStopsTheProfileAndExitsZero) {
  // In this style the child is a fresh run of the test binary rather than a bare fork, which
  // matters as the profiler has a watcher thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the parent's folder in the
  // environment instead of making one of its own.
  std::optional<TempDir> made;
  std::string dir = settings::Getenv("ROVUDUV_PROFILE_TEST_TMP");
  if (dir.empty()) dir = made.emplace().path();
  // Set before the death test so that the child inherits it; there `dir` is then not empty and
  // `made` stays unset.
  EnvGuard shared("ROVUDUV_PROFILE_TEST_TMP", dir.c_str());
  EnvGuard tmpdir("TMPDIR", dir.c_str());
  EnvGuard cpuprofile("CPUPROFILE", nullptr);
  // The exit code tells the outcomes apart: 0 is the watcher's exit, 2 a profile that did not
  // start, 3 a signal that had not ended the process after 30 seconds.
  EXPECT_EXIT(
      {
        auto profile = StartProfile(ProfileKind::Cpu);
        if (!profile.ok()) std::_Exit(2);
        std::raise(SIGINT);
        // The watcher ends the process; the wait is only for it to get there.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      "profile: caught interrupt, stopping profiles\n.*profile: cpu profiling disabled, ");
  // Only the parent gets here. Finding exactly one folder shows that the child wrote into the
  // shared one.
  const auto dirs = ProfileDirs(dir);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs[0] / "cpu.pprof"));
}

}  // namespace
}  // namespace rovuduv::diag
