/*
 * Runs real child programs, many of them sh commands or scripts in a fresh folder, and checks the
 * captured text, the status message and the lines relayed to the log. A command line is split, its
 * words are expanded from the given map, and the program is looked up on the agent's own PATH. Its
 * output is masked, relayed and captured, its wait status becomes the message, and what it left
 * running is ended. Tests here change PATH, the working folder and KODO_DEBUG for the whole
 * process, so they must not run side by side in one process.
 */
#include "pkgtool/runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sanitizers.hpp"
#include "pkgtool/capture_sink.hpp"
#include "testing/processes.hpp"

namespace rovuduv::pkgtool {
namespace {

namespace fs = std::filesystem;
using testing::CaptureSink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::WithoutStamp;

// A fresh folder for scripts and working folders; KODO_DEBUG off unless a test sets it.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pkgtool-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links, so that dir_ is the same text that pwd prints in a child started
    // there.
    dir_ = fs::canonical(tmpl);
    ::unsetenv("KODO_DEBUG");
  }
  void TearDown() override {
    ::unsetenv("KODO_DEBUG");
    fs::remove_all(dir_);
  }

  // Writes an executable /bin/sh script and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The unnamed stream is closed at the end of this statement. A file still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The logger lines of one stream without their time stamps.
  std::vector<std::string> Lines(logging::Stream stream) const {
    std::vector<std::string> out;
    // WithoutStamp cuts the first 27 bytes whatever they are, so this suits only lines the logger
    // stamped. Lines relayed as they came must be read through sink_.Writes.
    for (const std::string& line : sink_.Writes(stream)) out.push_back(WithoutStamp(line));
    return out;
  }

  fs::path dir_;
  // Installed with the fixture, before SetUp, so each test starts with an empty record.
  CaptureSink sink_;
  Envar env_;
};

TEST_F(RunnerTest, NoCommandAndSplittingFailuresStartNothing) {
  // The last text has no word before its ";", and what follows the ";" is not run in its place.
  for (const std::string cmd : {"", "   ", "; echo x"}) {
    ExeOutput out = ExeAsync(cmd, ".", env_);
    EXPECT_EQ(out.status.message(), "no command provided") << cmd;
    EXPECT_EQ(out.text, "");
  }
  ExeOutput out = ExeAsync("sh -c 'echo x", ".", env_);
  EXPECT_EQ(out.status.message(), "invalid command line: unclosed single quote");
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(sink_.All(), "");
}

TEST_F(RunnerTest, SuccessCapturesStdoutAndRelaysLinesIncludingAnUnfinishedLastOne) {
  ExeOutput out = ExeAsync("sh -c 'echo hello; echo; printf tail'", ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  // The captured text is exactly what the tool wrote. Only the relayed copy of "tail" gets a
  // newline.
  EXPECT_EQ(out.text, "hello\n\ntail");
  EXPECT_THAT(Lines(logging::Stream::Out),
              ElementsAre("KODO INFO: hello\n", "KODO INFO: \n", "KODO INFO: tail\n"));
  EXPECT_THAT(Lines(logging::Stream::Err), IsEmpty());
}

TEST_F(RunnerTest, NonZeroExitStatusesGiveTheRunFailureWithTheirExplanation) {
  for (int status : {1, 2, 3, 126, 127, 128, 130}) {
    const std::string cmd = fmt::format("sh -c 'echo out; echo oops >&2; exit {}'", status);
    ExeOutput out = ExeAsync(cmd, ".", env_);
    EXPECT_EQ(out.text, "out\n") << status;
    // The tool's standard error goes into the message with its newline, which is why the text
    // breaks after "oops". The standard output is still returned beside the failure.
    EXPECT_EQ(out.status.message(),
              fmt::format("run command failed: '{}'- oops\n - exit status {} ({})", cmd, status,
                          exitMsg(status)));
  }
  ExeOutput out = ExeAsync("sh -c 'exit 127'", ".", env_);
  EXPECT_THAT(
      out.status.message(),
      ::testing::EndsWith(" - exit status 127 (error 127 - command not found (check for typos or "
                          "missing commands))"));
  out = ExeAsync("sh -c 'exit 3'", ".", env_);
  EXPECT_THAT(out.status.message(), ::testing::EndsWith(" - exit status 3 (exit code 3)"));
}

TEST_F(RunnerTest, EndedBySignalReportsSignalNameAndCodeMinusOne) {
  // $$ is the shell's own process ID, so the tool itself ends by the signal and has no exit status
  // to report.
  const std::string cmd = "sh -c 'echo before; kill -KILL $$'";
  ExeOutput out = ExeAsync(cmd, ".", env_);
  EXPECT_EQ(out.text, "before\n");
  // Nothing was written to standard error, hence the two blanks between the dashes.
  EXPECT_EQ(out.status.message(),
            "run command failed: '" + cmd + "'-  - signal: killed (exit code -1)");

  out = ExeAsync("sh -c 'kill -TERM $$'", ".", env_);
  EXPECT_THAT(out.status.message(), ::testing::EndsWith(" - signal: terminated (exit code -1)"));
}

TEST_F(RunnerTest, LevelTaggedLinesPassThroughByteForByteFromEitherStream) {
  const std::string tagged_out = "2026/01/02 03:04:05.000006 KODO INFO: from the tool\n";
  const std::string tagged_err = "\tKODO WARNING: careful \xff\r\n";
  // printf in the script decodes the doubled escapes: \377 is the byte 0xff, which is not valid
  // UTF-8, and the tab and carriage return must survive as well. The last line has no newline.
  const std::string tool =
      Script("tool", "printf '" + tagged_out +
                         "'\nprintf '\\tKODO WARNING: careful \\377\\r\\n' >&2\n"
                         "echo hello >&2\nprintf 'KODO ERROR no line end'\n");
  ExeOutput out = ExeAsync(tool, ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, tagged_out + "KODO ERROR no line end");
  const auto out_writes = sink_.Writes(logging::Stream::Out);
  EXPECT_THAT(out_writes, Contains(tagged_out));
  // A line with a level tag of its own goes to the Out stream even when it came from the tool's
  // standard error, and gets no second stamp. Only the untagged "hello" becomes an error line.
  EXPECT_THAT(out_writes, Contains(tagged_err));
  EXPECT_THAT(out_writes, Contains("KODO ERROR no line end"));
  EXPECT_THAT(Lines(logging::Stream::Err), ElementsAre("KODO ERROR: hello\n"));
}

TEST_F(RunnerTest, EnvironmentIsExactlyTheMapGiven) {
  env_ = NewEnVarFromSlice({"FOO=bar", "SPACED=x y", "EMPTY="});
  ExeOutput out = ExeAsync("env", ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, "EMPTY=\nFOO=bar\nSPACED=x y\n");

  // Even an empty map is taken as it is: nothing from the agent's environment is added, yet the
  // program is still found.
  out = ExeAsync("env", ".", Envar());
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.text, "");
}

TEST_F(RunnerTest, ProgramIsFoundOnTheAgentsSearchPathAndArgumentsAreExpanded) {
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "fake-tool") << "#!/bin/sh\necho \"args=$*\"\necho \"PATH=$PATH\"\n";
  fs::permissions(bin / "fake-tool", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer hold after setenv.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  env_ = NewEnVarFromSlice({"PATH=/nowhere", "USER_NAME=me", "PASS=${USER_NAME}"});
  ExeOutput out = ExeAsync("fake-tool -u ${USER_NAME}:${PASS} ${UNSET}", ".", env_);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is put back before this first ASSERT, which would leave the test at once on failure.
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  // PASS is inserted once, so its own ${USER_NAME} stays. The unset name leaves an empty last
  // argument, which "$*" shows as the blank at the end. The child sees PATH=/nowhere although the
  // lookup used the agent's path.
  EXPECT_EQ(out.text, "args=-u me:${USER_NAME} \nPATH=/nowhere\n");
  EXPECT_THAT(Lines(logging::Stream::Out),
              Contains("KODO WARNING: the environment variable 'UNSET' is empty\n"));
}

// Empty and relative entries of the search path name the working folder: a program of the
// tool's name placed there is not run in place of the one on an absolute entry.
TEST_F(RunnerTest, RelativeSearchPathEntriesAreSkipped) {
  const fs::path work = dir_ / "work";
  const fs::path bin = dir_ / "bin";
  fs::create_directory(work);
  fs::create_directory(bin);
  for (const auto& [folder, says] : {std::pair{work, "planted"}, std::pair{bin, "real"}}) {
    std::ofstream(folder / "fake-tool") << "#!/bin/sh\necho " << says << "\n";
    fs::permissions(folder / "fake-tool", fs::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH");
  char old_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // From inside work the empty entry, "." and "../work" all name the folder with the planted
  // program.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  ExeOutput out;
  for (const std::string& path :
       {":" + bin.string(), ".:" + bin.string(), "../work:" + bin.string()}) {
    ::setenv("PATH", path.c_str(), 1);
    out = ExeAsync("fake-tool", ".", env_);
    EXPECT_TRUE(out.status.ok()) << path << ": " << out.status.message();
    EXPECT_EQ(out.text, "real\n") << path;
  }
  ::setenv("PATH", ".", 1);
  // With no absolute entry left, the lookup must fail although a program of that name lies in the
  // working folder.
  out = ExeAsync("fake-tool", ".", env_);
  ::setenv("PATH", old_path.c_str(), 1);
  // The process must leave the folder before TearDown removes it, or later tests would start in a
  // folder that is gone.
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.text, "");
}

TEST_F(RunnerTest, StandardInputIsEmpty) {
  // cat ends only when its input does, so an inherited terminal would keep this test waiting.
  ExeOutput out = ExeAsync("cat", ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, "");
}

TEST_F(RunnerTest, RunsInTheGivenWorkingFolder) {
  ExeOutput out = ExeAsync("pwd", dir_.string(), env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, dir_.string() + "\n");

  // A relative program path is taken from the agent's folder, not the child's.
  const std::string tool = Script("here", "pwd\n");
  // Relative to the test's own folder. Resolved from dir_, where the child runs, the same text
  // would in general lead elsewhere.
  const std::string relative = fs::relative(tool, fs::current_path()).string();
  out = ExeAsync(relative, dir_.string(), env_);
  ASSERT_TRUE(out.status.ok()) << relative << ": " << out.status.message();
  EXPECT_EQ(out.text, dir_.string() + "\n");

  out = ExeAsync("pwd", (dir_ / "missing").string(), env_);
  EXPECT_THAT(out.status.message(), HasSubstr("cannot use working folder"));
}

TEST_F(RunnerTest, MissingOrUnusableProgramIsAStartFailure) {
  ExeOutput out = ExeAsync("no-such-program-rovuduv pull", ".", env_);
  EXPECT_EQ(out.status.message(),
            "cannot start 'no-such-program-rovuduv': executable file not found on the search "
            "path");
  EXPECT_EQ(out.text, "");

  const fs::path plain = dir_ / "not-executable";
  // Has no execute permission, unlike the files that Script writes.
  std::ofstream(plain) << "echo hi\n";
  out = ExeAsync(plain.string(), ".", env_);
  EXPECT_THAT(out.status.message(), HasSubstr("cannot start"));

  const std::string broken = Script("broken", "");
  // Writing again replaces the text but keeps the execute permission set by Script, so only the
  // missing interpreter stops the start.
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  out = ExeAsync(broken, ".", env_);
  EXPECT_THAT(out.status.message(), HasSubstr("cannot start '" + broken + "': "));
}

TEST_F(RunnerTest, LongSingleLineAndSlowStreamsAreCapturedWhole) {
  // Eight million bytes are far more than a pipe holds, so the output must be read while the tool
  // still runs. The pause then leaves both streams silent before the last line arrives on standard
  // error.
  const std::string tool =
      Script("big", "head -c 8000000 /dev/zero | tr '\\0' a\necho\nsleep 0.1\necho late >&2\n");
  ExeOutput out = ExeAsync(tool, ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  // Compares the size first and stops there, so a short result does not print megabytes of text.
  ASSERT_EQ(out.text.size(), 8000001u);
  EXPECT_EQ(out.text, std::string(8000000, 'a') + "\n");
  const auto lines = Lines(logging::Stream::Out);
  ASSERT_EQ(lines.size(), 1u);
  // The line is relayed in one piece: the prefix, eight million letters and the newline.
  EXPECT_EQ(lines[0].size(), std::string("KODO INFO: ").size() + 8000001u);
  EXPECT_THAT(Lines(logging::Stream::Err), ElementsAre("KODO ERROR: late\n"));
}

TEST_F(RunnerTest, DebugLinesFollowKodoDebugAndNeverShowTheCommandLine) {
  ::setenv("KODO_DEBUG", "1", 1);
  // sh takes the word after the script as its $0, so the word is part of the command line but does
  // not show up in the output.
  const std::string cmd = "sh -c 'echo out; echo err >&2; exit 4' s3cr3t-pass";
  ExeOutput out = ExeAsync(cmd, ".", env_);
  EXPECT_THAT(out.status.message(), HasSubstr("s3cr3t-pass")) << "the caller masks it";
  EXPECT_THAT(sink_.All(), Not(HasSubstr("s3cr3t-pass")));
  // 1024 is the raw wait status for exit status 4: the status sits in the second byte, 4 * 256.
  EXPECT_THAT(
      Lines(logging::Stream::Out),
      ElementsAre("KODO INFO: out\n", "KODO DEBUG: stdout='out\n'\n",
                  "KODO DEBUG: tessel runner exec error: 'exit status 4' - stderr='err\n'\n",
                  "KODO DEBUG: tessel runner exec error from os.Exit == 4: ''\n",
                  "KODO DEBUG: WaitStatus = 1024\n"));

  // Takes the place of sink_ until the test ends, so it holds the lines of the second run alone.
  CaptureSink second;
  out = ExeAsync("sh -c 'echo ok' s3cr3t-pass", ".", env_);
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(WithoutStamp(second.Writes(logging::Stream::Out).back()),
            "KODO DEBUG: tessel runner exec successful, stdout='ok\n'\n");
  EXPECT_THAT(second.All(), Not(HasSubstr("s3cr3t-pass")));
}

TEST_F(RunnerTest, PrintOutRelaysPiecesAndCapturesEveryNonEmptyOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = "a\nKODO INFO x\n\nlast";
  // The text is small enough for the pipe to hold before anything reads it. Closing the write end
  // afterwards gives printOut its end of input; with it open the read would wait on.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  std::string captured = "kept:";
  printOut(fds[0], captured, /*isStdErr=*/false);
  ::close(fds[0]);
  // New text is added behind what the string already holds.
  EXPECT_EQ(captured, "kept:" + data);
  const auto writes = sink_.Writes(logging::Stream::Out);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(WithoutStamp(writes[0]), "KODO INFO: a\n");
  // The tag counts without a colon too, so this line is relayed as it came and has no stamp to
  // strip.
  EXPECT_EQ(writes[1], "KODO INFO x\n");
  EXPECT_EQ(WithoutStamp(writes[2]), "KODO INFO: \n");
  EXPECT_EQ(WithoutStamp(writes[3]), "KODO INFO: last\n");
}

TEST_F(RunnerTest, SecretsAreMaskedInRelayedDebugCapturedAndErrorTexts) {
  ::setenv("KODO_DEBUG", "1", 1);
  ExeOptions options;
  // The first secret is full of characters that mean something to a shell. ExeArgs takes words
  // that are already split, so they need no quoting.
  options.secrets = {"pa ss;&|'\"\\", "tok3n"};
  // The second secret is written by two printf calls, so it may arrive in two reads and must still
  // be found across them.
  const std::string tool = Script(
      "echo",
      "printf '%s\\n' \"$1\"; printf 'to'; printf 'k3n\\n'; printf 'e:%s\\n' \"$1\" >&2; exit 3\n");
  // The first argument is the text shown in messages, the second the words that are run. The
  // secret stands in both, and the message below shows it masked.
  ExeOutput out = ExeArgs("tool pa ss;&|'\"\\", {tool, "pa ss;&|'\"\\"}, ".", env_, options);
  EXPECT_EQ(out.text, "xxx\nxxx\n");
  EXPECT_EQ(out.status.message(),
            "run command failed: 'tool xxx'- e:xxx\n - exit status 3 (exit code 3)");
  EXPECT_THAT(sink_.All(), Not(HasSubstr("pa ss")));
  EXPECT_THAT(sink_.All(), Not(HasSubstr("tok3n")));
  EXPECT_THAT(Lines(logging::Stream::Out), Contains("KODO DEBUG: stdout='xxx\nxxx\n'\n"));
  EXPECT_THAT(Lines(logging::Stream::Err), ElementsAre("KODO ERROR: e:xxx\n"));
}

TEST_F(RunnerTest, CaptureDescriptorReceivesTheOutputInsteadOfTheText) {
  const std::string path = (dir_ / "capture").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Text written beforehand shows that the output is added at the descriptor's position and
  // nothing is cut off.
  ASSERT_EQ(::write(fd, "before:", 7), 7);
  ExeOptions options;
  options.captureFd = fd;
  options.secrets = {"hidden"};
  ::setenv("KODO_DEBUG", "1", 1);
  ExeOutput out = ExeAsync("sh -c 'echo one hidden; printf two'", ".", env_, options);
  ::close(fd);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, "");
  std::ifstream in(path);
  const std::string captured((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(captured, "before:one xxx\ntwo");
  // The debug line still quotes the whole output, although the returned text is empty.
  EXPECT_THAT(Lines(logging::Stream::Out),
              ElementsAre("KODO INFO: one xxx\n", "KODO INFO: two\n",
                          "KODO DEBUG: tessel runner exec successful, stdout='one xxx\ntwo'\n"));
}

TEST_F(RunnerTest, CaptureThatCannotBeWrittenFailsAnOtherwiseGoodRun) {
  // Each write to /dev/full fails with "no space left on device", as on a full disk.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ExeOptions options;
  options.captureFd = fd;
  ExeOutput out = ExeAsync("sh -c 'echo one; echo two'", ".", env_, options);
  ::close(fd);
  // Names only the program, not its arguments. Both lines are still relayed, so the failed capture
  // does not end the relay.
  EXPECT_EQ(out.status.message(), "cannot keep the output of 'sh': no space left on device");
  EXPECT_THAT(Lines(logging::Stream::Out), ElementsAre("KODO INFO: one\n", "KODO INFO: two\n"));
  EXPECT_THAT(Lines(logging::Stream::Err), ElementsAre());
}

// A run that fails on its own keeps its own failure; the output lost on a full disk is said
// in one error line, not passed over.
TEST_F(RunnerTest, CaptureThatCannotBeWrittenIsSaidBesideTheRunsOwnFailure) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ExeOptions options;
  options.captureFd = fd;
  ExeOutput out = ExeAsync("sh -c 'echo one; exit 3'", ".", env_, options);
  ::close(fd);
  EXPECT_THAT(out.status.message(), HasSubstr("run command failed: "));
  EXPECT_THAT(out.status.message(), Not(HasSubstr("cannot keep the output")));
  // The status already carries the tool's exit 3, so the lost capture goes to the error stream. In
  // the test before, the status itself carried it and no error line was written.
  EXPECT_THAT(Lines(logging::Stream::Err),
              ElementsAre("KODO ERROR: cannot keep the output of 'sh': no space left on device\n"));
}

// Expansion and its warnings come before the program lookup, also when the program is
// missing; a word past the bound fails the run before anything starts.
TEST_F(RunnerTest, WordsAreExpandedBeforeTheProgramIsLookedUp) {
  ExeOutput out = ExeAsync("no-such-program-rovuduv ${NOPE}", ".", env_);
  EXPECT_THAT(out.status.message(), HasSubstr("executable file not found"));
  const auto all = sink_.All();
  EXPECT_THAT(all, HasSubstr("KODO WARNING: the environment variable 'NOPE' is empty"));

  // One copy of 70000 bytes would fit; two make 140000, past the bound of 131072.
  env_ = NewEnVarFromSlice({"BIG=" + std::string(70000, 'b')});
  const std::string marker = (dir_ / "ran").string();
  out = ExeAsync("touch " + marker + " ${BIG}${BIG}", ".", env_);
  EXPECT_EQ(out.status.message(), "the command-line word with ${BIG} expands past 131072 bytes");
  // touch would have made this file, so its absence shows that the tool was not started.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunnerTest, ToolRunsInAProcessGroupOfItsOwn) {
  ExeOutput out = ExeAsync("sh -c 'ps -o pgid= -p $$; echo $$'", ".", env_);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  std::istringstream lines(out.text);
  long pgid = 0, pid = 0;
  lines >> pgid >> pid;
  // A process whose ID equals its group ID leads that group. The stream skips the blanks that ps
  // puts before the number.
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

// Reads a process ID that a script wrote into `path`, waiting up to 5 s for it.
pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream in(path);
    // The shell creates the file before echo fills it, so an empty file counts as not written yet.
    // After the last try the result is 0, and callers must check for it: kill with 0 would hit the
    // test's own process group.
    if (!(in >> pid)) pid = 0;
    if (pid == 0) ::usleep(10'000);
  }
  return pid;
}

// Whether `pid` is gone (or a zombie) within 5 s; kills it when not, so nothing is left.
bool EndsSoon(pid_t pid) {
  bool gone = rovuduv::testing::Gone(pid);
  for (int i = 0; i < 500 && !gone; ++i) {
    ::usleep(10'000);
    gone = rovuduv::testing::Gone(pid);
  }
  if (!gone) ::kill(pid, SIGKILL);
  return gone;
}

// The lines of a tool that starts a background process in its group, holding the tool's
// standard output, and a grandchild that leaves the group and the session with setsid; each
// writes its process ID into the folder `dir`.
std::string StartsDescendants(const std::string& dir) {
  // The loop at the end keeps the tool alive until the grandchild has written its ID, which it
  // does after leaving the session. Without it the tool could end before the case under test
  // exists. "exec" lets sleep keep the process ID that was written.
  return "sleep 333 &\n"
         "echo $! > " +
         dir +
         "/bg.pid\n"
         "setsid sh -c 'echo $$ > " +
         dir +
         "/sid.pid; exec sleep 334' </dev/null >/dev/null 2>&1 &\n"
         "while [ ! -s " +
         dir + "/sid.pid ]; do sleep 0.01; done\n";
}

// A stand-in agent (a child of this test) runs a tool that would sleep a minute and is then
// killed with SIGKILL: the tool ends with it, and so does everything the tool started, in its
// group or not.
TEST_F(RunnerTest, ToolAndAllItStartedEndWhenTheAgentIsKilled) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "the stand-in agent starts threads after fork, which the thread sanitizer "
                    "does not support";
  }
  const std::string dir = dir_.string();
  // "exec sleep 60" keeps the shell's process ID, so the number in tool.pid stays that of the
  // tool.
  const std::string tool = Script(
      "sleeper", "echo $$ > " + dir + "/tool.pid\n" + StartsDescendants(dir) + "exec sleep 60\n");
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    // Blocks while the tool sleeps. If it does return, _exit ends the child without running the
    // fixture's clean-up, which would remove the folder under the parent.
    ExeAsync(tool, ".", Envar());
    ::_exit(0);
  }
  const pid_t toolPid = ReadPid(dir + "/tool.pid");
  const pid_t bgPid = ReadPid(dir + "/bg.pid");
  const pid_t sidPid = ReadPid(dir + "/sid.pid");
  ASSERT_GT(toolPid, 0);
  ASSERT_GT(bgPid, 0);
  ASSERT_GT(sidPid, 0);
  // Shows that the grandchild really has a session of its own, so that ending the tool's group
  // alone could not explain its end.
  EXPECT_NE(::getsid(sidPid), ::getsid(toolPid));
  // SIGKILL cannot be caught, so no code in the agent gets to clean up after the tool.
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_EQ(::waitpid(agent, nullptr, 0), agent);
  EXPECT_TRUE(EndsSoon(toolPid)) << "tool " << toolPid;
  EXPECT_TRUE(EndsSoon(bgPid)) << "background process " << bgPid;
  EXPECT_TRUE(EndsSoon(sidPid)) << "process in a session of its own " << sidPid;
}

// What a tool leaves running ends with it: the run does not wait for a background process
// that holds the output, and the tool's own exit status is reported as it was.
TEST_F(RunnerTest, NothingTheToolStartedOutlivesIt) {
  const std::string dir = dir_.string();
  for (int status : {0, 3}) {
    // The files of the first round must go. Otherwise the script's wait loop would end at once on
    // the old sid.pid, and ReadPid could return process IDs from the round before.
    std::filesystem::remove(dir_ / "bg.pid");
    std::filesystem::remove(dir_ / "sid.pid");
    const std::string tool = Script(
        "leaver", StartsDescendants(dir) + "echo done\nexit " + std::to_string(status) + "\n");
    // The background sleep holds standard output for 333 s, so a run that waited for the end of
    // that output would hang here.
    ExeOutput out = ExeAsync(tool, ".", env_);
    EXPECT_EQ(out.text, "done\n") << status;
    if (status == 0) {
      EXPECT_TRUE(out.status.ok()) << out.status.message();
    } else {
      EXPECT_EQ(out.status.message(),
                "run command failed: '" + tool + "'-  - exit status 3 (exit code 3)");
    }
    const pid_t bgPid = ReadPid(dir + "/bg.pid");
    const pid_t sidPid = ReadPid(dir + "/sid.pid");
    ASSERT_GT(bgPid, 0);
    ASSERT_GT(sidPid, 0);
    EXPECT_TRUE(EndsSoon(bgPid)) << status;
    EXPECT_TRUE(EndsSoon(sidPid)) << status;
  }
}

TEST(ExitTextTest, ExitMsgTable) {
  EXPECT_EQ(exitMsg(1), "error 1 - general error");
  EXPECT_EQ(exitMsg(2),
            "error 2 - misuse of shell built-ins (check for permission or access problem)");
  EXPECT_EQ(exitMsg(126),
            "error 126 - command invoked cannot execute (check for permission problem)");
  EXPECT_EQ(exitMsg(127), "error 127 - command not found (check for typos or missing commands)");
  // The three escaped bytes are an en dash in UTF-8, which the expected text must match byte for
  // byte.
  EXPECT_EQ(exitMsg(128),
            "error 128 - invalid argument to exit (check when you are not returning something "
            "that is not integer args in the range 0 \xE2\x80\x93 255)");
  EXPECT_EQ(exitMsg(130), "error 130 - script terminated by CTRL-C");
  // Codes without a text of their own read "exit code N"; -1 is the one reported for a tool ended
  // by a signal.
  EXPECT_EQ(exitMsg(-1), "exit code -1");
  EXPECT_EQ(exitMsg(0), "exit code 0");
  EXPECT_EQ(exitMsg(255), "exit code 255");
}

TEST(ExitTextTest, ExitDescriptionOfRawWaitStatuses) {
  // A raw wait status keeps the exit status in its second byte, so 3 << 8 is 768. An end by signal
  // puts the signal number in the low seven bits, and 0x80 marks a core dump.
  EXPECT_EQ(ExitDescription(3 << 8), "exit status 3");
  EXPECT_EQ(ExitDescription(SIGKILL), "signal: killed");
  EXPECT_EQ(ExitDescription(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitDescription(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

// The wait status of a child that runs `body`.
int StatusOf(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // A body that returns counts as exit 0. _Exit leaves without the test program's exit handlers,
    // which belong to the parent.
    std::_Exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// The reaper's own end must read as the tool's: the agent takes it for the tool's status
// when no report came through. The expected statuses are those of real processes.
TEST(ExitLikeTest, AProcessEndsAsTheStatusItIsGiven) {
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"exit 0", [] { std::_Exit(0); }},
      {"exit 1", [] { std::_Exit(1); }},
      {"exit 77", [] { std::_Exit(77); }},
      {"killed", [] { ::kill(::getpid(), SIGKILL); }},
      {"terminated", [] { ::kill(::getpid(), SIGTERM); }},
  };
  for (const auto& c : cases) {
    // The first child ends for real and supplies the raw status; the second gets that number and
    // must end so that waitpid reports the same one, 77 * 256 = 19712 for "exit 77".
    const int real = StatusOf(c.end);
    const int like = StatusOf([real] { ExitLike(real); });
    EXPECT_EQ(like, real) << c.name;
    EXPECT_EQ(ExitDescription(like), ExitDescription(real)) << c.name;
  }
  // A tool that dumped core: the same signal, without a core of the reaper's own.
  const int like = StatusOf([] { ExitLike(SIGSEGV | 0x80); });
  // WTERMSIG and WCOREDUMP mean something only for a process that a signal ended.
  ASSERT_TRUE(WIFSIGNALED(like));
  EXPECT_EQ(WTERMSIG(like), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(like));
}

}  // namespace
}  // namespace rovuduv::pkgtool
