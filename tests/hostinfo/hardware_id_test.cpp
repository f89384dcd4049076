/*
 * Checks how the hardware UUID is obtained by running a command through `sudo`, and what is logged
 * when that fails. The fixture writes a shell script named `sudo` into a temporary tree, points
 * PATH at it and swaps the logging sink for one that keeps lines in memory. Each test then calls
 * getHwId, sometimes after startHwId, and compares the returned text, the captured log lines and
 * the files the script left behind. PATH and the sink are process-wide, so they are put back after
 * each test.
 */
#include "hostinfo/hardware_id.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "hostinfo/temp_tree.hpp"
#include "logging/sink.hpp"

namespace rovuduv::hostinfo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempTree;

class CaptureSink : public logging::Sink {
 public:
  void Write(logging::Stream stream, std::string_view text) override {
    // Serialises concurrent writers; the tests read `lines` directly once the call under test has
    // returned.
    std::lock_guard lock(mu_);
    lines.push_back({stream, std::string(text)});
  }
  std::vector<std::pair<logging::Stream, std::string>> lines;

 private:
  std::mutex mu_;
};

// Puts a fake `sudo` first on the search path; it records its arguments and its input and
// then behaves as `body` says.
class HardwareIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The previous sink is kept because TearDown has to reinstall it before `sink_` is destroyed
    // with the fixture.
    previous_sink_ = logging::SetSink(&sink_);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    logging::SetSink(previous_sink_);
  }

  // Every argument is recorded with a trailing `|`, so argument boundaries stay visible: three
  // arguments give "dmidecode|-s|system-uuid|". `cat` reads until end of input, so `body` runs
  // only after the command's standard input has ended.
  void InstallSudo(const std::string& body) {
    const std::string bin = tree_.root() + "/bin";
    tree_.Dir("/bin");
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s|' \"$@\" > \"" +
        tree_.root() +
        "/args\"\n"
        "cat > \"" +
        tree_.root() + "/stdin\"\n" + body;
    tree_.Write("/bin/sudo", script);
    std::filesystem::permissions(bin + "/sudo", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }

  std::string Recorded(const char* name) {
    // The placeholder makes a script that never ran distinguishable from one that recorded empty
    // input.
    auto text = ReadFile(tree_.root() + "/" + name);
    return text.ok() ? *text : "<missing>";
  }

  TempTree tree_;
  CaptureSink sink_;
  logging::Sink* previous_sink_ = nullptr;
  std::string old_path_;
};

// The script also writes to standard error; with exit status 0 that noise must reach neither the
// result nor the log.
TEST_F(HardwareIdTest, OutputKeptWithItsLineBreakAlwaysThroughSudo) {
  InstallSudo("echo 'warning: noise' >&2\nprintf '4c4c4544-0042-3510-8052-b4c04f4d4e32\\n'\n");
  EXPECT_EQ(getHwId(), "4c4c4544-0042-3510-8052-b4c04f4d4e32\n");
  EXPECT_EQ(Recorded("args"), "dmidecode|-s|system-uuid|");
  EXPECT_EQ(Recorded("stdin"), "");
  EXPECT_THAT(sink_.lines, IsEmpty());
}

TEST_F(HardwareIdTest, FailingCommandLogsOneKodoErrorLine) {
  InstallSudo("echo 'sudo: a password is required' >&2\nexit 1\n");
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].first, logging::Stream::Err);
  EXPECT_THAT(sink_.lines[0].second,
              EndsWith(" KODO ERROR: cannot retrieve system uuid: exit status 1\n"));
}

// Output is accepted only together with exit status 0, so "partial" must not be returned.
TEST_F(HardwareIdTest, OutputOfAFailedRunIsDropped) {
  InstallSudo("printf 'partial'\nexit 2\n");
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_THAT(sink_.lines[0].second, EndsWith("cannot retrieve system uuid: exit status 2\n"));
}

TEST_F(HardwareIdTest, KilledCommandIsDescribedInLowerCase) {
  // `$$` is the script's own process id, so the run ends by a signal and has no exit status to
  // report.
  InstallSudo("kill -9 $$\n");
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_THAT(sink_.lines[0].second,
              EndsWith(" KODO ERROR: cannot retrieve system uuid: signal: killed\n"));
}

TEST_F(HardwareIdTest, MissingSudoLogsAndGivesEmpty) {
  // PATH holds nothing but an empty directory, so the lookup of `sudo` itself fails and no script
  // runs.
  tree_.Dir("/empty");
  ::setenv("PATH", (tree_.root() + "/empty").c_str(), 1);
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_THAT(sink_.lines[0].second,
              HasSubstr("KODO ERROR: cannot retrieve system uuid: exec: \"sudo\": "));
  // Together with the next check this demands exactly one line break at the end of the message.
  EXPECT_THAT(sink_.lines[0].second, EndsWith("\n"));
  EXPECT_THAT(sink_.lines[0].second, ::testing::Not(EndsWith("\n\n")));
}

TEST_F(HardwareIdTest, EarlyStartIsCollectedOnceAndReportsItsFailureWhenCollected) {
  // Each run appends a line, so a second run would show.
  InstallSudo("echo run >> \"$(dirname \"$0\")/../runs\"\nprintf 'uuid-1\\n'\nexit 3\n");
  startHwId();
  startHwId();                          // a run is waiting already: nothing more is started
  EXPECT_THAT(sink_.lines, IsEmpty());  // nothing is reported before the output is needed
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].first, logging::Stream::Err);
  EXPECT_THAT(sink_.lines[0].second,
              EndsWith(" KODO ERROR: cannot retrieve system uuid: exit status 3\n"));
  // `$0` is the script's path under `/bin` of the tree, so its `../runs` lands in the tree root,
  // where Recorded looks. A single "run" line shows that two starts and one collection cost one
  // execution.
  EXPECT_EQ(Recorded("runs"), "run\n");
  EXPECT_EQ(Recorded("args"), "dmidecode|-s|system-uuid|");
}

TEST_F(HardwareIdTest, EarlyStartGivesTheSameOutputAndTheNextCallRunsAgain) {
  InstallSudo("echo run >> \"$(dirname \"$0\")/../runs\"\nprintf '4c4c4544-0042\\n'\n");
  startHwId();
  EXPECT_EQ(getHwId(), "4c4c4544-0042\n");
  EXPECT_EQ(Recorded("runs"), "run\n");
  // The early run was used up: a later call starts the command afresh.
  EXPECT_EQ(getHwId(), "4c4c4544-0042\n");
  EXPECT_EQ(Recorded("runs"), "run\nrun\n");
  EXPECT_THAT(sink_.lines, IsEmpty());
}

TEST_F(HardwareIdTest, EarlyStartWithoutSudoReportsWhenCollected) {
  tree_.Dir("/empty");
  ::setenv("PATH", (tree_.root() + "/empty").c_str(), 1);
  startHwId();
  // Even a command that could not be started stays silent until getHwId asks for the result.
  EXPECT_THAT(sink_.lines, IsEmpty());
  EXPECT_EQ(getHwId(), "");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_THAT(sink_.lines[0].second,
              HasSubstr("KODO ERROR: cannot retrieve system uuid: exec: \"sudo\": "));
}

}  // namespace
}  // namespace rovuduv::hostinfo
