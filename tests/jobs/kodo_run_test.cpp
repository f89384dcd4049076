// The command runner and the worker against a real process: a fake `kodo` shell script on the
// agent's search path that records its arguments and environment and answers as told.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "jobs/command_runner.hpp"
#include "test_util.hpp"
#include "trace/trace_test_util.hpp"

namespace rovuduv::jobs {
namespace {

using testing::CaptureSink;
using testing::FakeClock;
using testing::FakeSyslog;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

// The fallback is needed because a std::string must not be built from the null pointer that getenv
// returns for an unset variable.
std::string CurrentPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

class FakeKodo : public ::testing::Test {
 protected:
  // Puts the temporary folder in front of the search path, so that `kodo` resolves to the script
  // written there while the usual tools stay reachable. bin has to be declared before path_,
  // because members are built in declaration order and this initializer reads bin.path().
  FakeKodo() : path_("PATH", bin.path() + ":" + CurrentPath()) {}

  // Writes the script: `pull` runs for the pull, `exe` for the execute run (exe or exec).
  void Script(const std::string& pull, const std::string& exe) {
    // Each run appends one line to `calls` with every argument in angle brackets, which makes word
    // boundaries visible: `<pull><-u><:><pkg>`. It then writes its environment to a file named
    // after its first argument, so env_pull, env_exe and env_exec do not overwrite one another.
    // The env program is named by its full path because a runtime job's environment need not
    // contain PATH.
    const std::string script =
        "#!/bin/sh\n"
        "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf '\\n'; } >> " +
        (bin / "calls") + "\n/usr/bin/env > " + (bin / "env_") + "$1\ncase \"$1\" in\npull)\n" +
        pull + "\n;;\n*)\n" + exe + "\n;;\nesac\n";
    // The file has to exist before its mode can be changed, and without the execute bit set next
    // it could not be started as a command.
    WriteText(bin / "kodo", script);
    ::chmod((bin / "kodo").c_str(), 0755);
  }
  // Returns one entry per recorded run, in the order of the runs. Each record ends with a line
  // feed, so no text is left over after the last one; an argument that itself held a line feed
  // would be split in two.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string all = ReadText(bin / "calls");
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // The environment the execute run saw, without what the shell adds on its own.
  std::map<std::string, std::string> ExecEnv(const std::string& mode) const {
    std::map<std::string, std::string> out;
    // mode is the first argument of the run in question: `pull`, `exe` or `exec`.
    std::string all = ReadText(bin / ("env_" + mode));
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      std::string line = all.substr(start, nl - start);
      start = nl + 1;
      size_t eq = line.find('=');
      // For a line without `=`, eq is npos, so substr takes the whole line as the name and the
      // value becomes empty.
      std::string name = line.substr(0, eq);
      if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
      out[name] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return out;
  }

  TempDir bin;
  ScopedEnv path_;
  CaptureSink sink;
};

// The id 11 is the one that the worker tests look for later, through Stored(11) and job_11.result.
CmdInfo Job(bool runtime, std::string user, std::string pass, std::string package = "pkg") {
  return testing::JobWithCredentials(11, runtime, user, pass, std::move(package));
}

// calls holds the expected lines of the `calls` file, the pull first and the execute run second.
struct ArgsCase {
  const char* name;
  CmdInfo cmd;
  std::vector<std::string> calls;
};

// WithParamInterface adds GetParam to the existing fixture; TestWithParam would bring in a second
// ::testing::Test base.
class FakeKodoArgs : public FakeKodo, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(FakeKodoArgs, ExactArgumentLists) {
  // Credentials present in the environment the tests are started from would be inherited by the
  // jobs that are not runtime and have none of their own, and would change the expected `<:>`.
  ScopedEnv noUser("KODO_REG_USER", std::nullopt);
  ScopedEnv noPass("KODO_REG_PASS", std::nullopt);
  Script("exit 0", "exit 0");
  RunOutput out = run(std::any(GetParam().cmd));
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(Calls(), GetParam().calls);
}

// The credentials stay one argument whatever blanks, quotes or shell characters they contain,
// while a package name with a blank is split into two words.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeKodoArgs,
    ::testing::Values(
        ArgsCase{
            "Exe", Job(false, "me", "pw"), {"<pull><-u><me:pw><pkg>", "<exe><-u><me:pw><pkg><fn>"}},
        ArgsCase{"Exec",
                 Job(true, "me", "pw"),
                 {"<pull><-u><me:pw><pkg>", "<exec><-u><me:pw><pkg><fn>"}},
        ArgsCase{"EmptyCredentials",
                 Job(false, "", ""),
                 {"<pull><-u><:><pkg>", "<exe><-u><:><pkg><fn>"}},
        ArgsCase{"CredentialsAreOneWordByteForByte",
                 Job(false, "u s'r", "pa ss;&|'\"\\$(id)\t"),
                 {"<pull><-u><u s'r:pa ss;&|'\"\\$(id)\t><pkg>",
                  "<exe><-u><u s'r:pa ss;&|'\"\\$(id)\t><pkg><fn>"}},
        // A runtime job's values are not expanded: a placeholder is kept as is.
        ArgsCase{"RuntimeCredentialsKeepPlaceholders",
                 Job(true, "u", "p ${HOME}"),
                 {"<pull><-u><u:p ${HOME}><pkg>", "<exec><-u><u:p ${HOME}><pkg><fn>"}},
        ArgsCase{"PlaceholdersInNamesTakeOnlyTheJobsEntries",
                 [] {
                   // Placeholders in the package and the function see the job's own entries and
                   // not the agent's. JOBVAR is `jv`, while HOME and PATH expand to nothing, so
                   // the package becomes `jv--`; in the function the registry user is empty, which
                   // leaves `jv`.
                   CmdInfo c = Job(false, "", "", "${JOBVAR}-${HOME}-${PATH}");
                   c.Input->Var.push_back({"JOBVAR", "", false, "", "jv", ""});
                   c.Function = "${JOBVAR}${KODO_REG_USER}";
                   return c;
                 }(),
                 {"<pull><-u><:><jv-->", "<exe><-u><:><jv--><jv>"}},
        ArgsCase{"PackageWithBlankIsTwoWords",
                 Job(true, "", "", "my pkg"),
                 {"<pull><-u><:><my><pkg>", "<exec><-u><:><my><pkg><fn>"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeKodo, NotRuntimeEnvironmentIsTheAgentsWithJobEntriesExpanded) {
  // HOME is fixed so that the expanded value of TOOL is known in advance.
  ScopedEnv home("HOME", "/home/agent");
  Script("exit 0", "exit 0");
  CmdInfo c = Job(false, "", "");
  c.Input->Var.push_back({"TOOL", "", false, "", "${HOME}/bin", ""});
  ASSERT_TRUE(run(std::any(c)).status.ok());
  auto env = ExecEnv("exe");
  EXPECT_EQ(env["TOOL"], "/home/agent/bin");
  // CurrentPath is read while the changed search path is in force, so the run must have received
  // the path with the script's folder in front.
  EXPECT_EQ(env["PATH"], CurrentPath());
  // count is used because operator[] would insert the name and give the same empty text for a
  // missing variable and an empty one.
  EXPECT_EQ(env.count("TESSEL_DEBUG"), 0u);
}

TEST_F(FakeKodo, RuntimeEnvironmentHoldsTheJobEntriesAlone) {
  Script("exit 0", "exit 0");
  CmdInfo c = Job(true, "", "");
  c.Verbose = true;
  c.Input->Var.push_back({"TOOL", "", false, "", "${HOME}/bin", ""});
  ASSERT_TRUE(run(std::any(c)).status.ok());
  // Comparing the whole map shows that PATH and HOME did not get through, and that empty
  // credentials add no entries of their own. TOOL keeps its placeholder, unlike in a job that is
  // not runtime.
  EXPECT_EQ(ExecEnv("exec"), (std::map<std::string, std::string>{{"TOOL", "${HOME}/bin"},
                                                                 {"TESSEL_DEBUG", "true"}}));
  EXPECT_EQ(ExecEnv("pull"), ExecEnv("exec"));
}

// body is the shell text that ends the execute run, description says how the process ended, and
// tail is the explanation that closes the message.
struct StatusCase {
  const char* name;
  std::string body;
  std::string description;
  std::string tail;
};

class FakeKodoStatus : public FakeKodo, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FakeKodoStatus, FailureTextExplainsTheEnd) {
  // Both lines are printed before the body ends the script, so each case has output on both
  // streams by the time it fails.
  Script("exit 0", "printf 'partial out\\n'\nprintf 'bad thing\\n' >&2\n" + GetParam().body);
  RunOutput out = run(std::any(Job(false, "", "")));
  ASSERT_FALSE(out.status.ok());
  // Standard output from before the failure is kept in text, while the error output goes into the
  // status message.
  EXPECT_EQ(out.text, "partial out\n");
  const std::string& m = out.status.message();
  // The beginning and the end of the message are checked separately, which leaves open what stands
  // between the opening bracket and the tail. The error output keeps its own line end, hence the
  // break before the description.
  EXPECT_TRUE(m.starts_with("run command failed: 'kodo exe -u : pkg fn'- bad thing\n - " +
                            GetParam().description + " ("))
      << m;
  EXPECT_TRUE(m.ends_with(GetParam().tail)) << m;
}

// Codes 1 and 127 come with an explanation in words, while 3 has none and falls back to its
// number. In the last case `$$` is the script's own process, so the shell dies from the signal;
// there is no exit status then, and -1 is shown.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeKodoStatus,
    ::testing::Values(StatusCase{"One", "exit 1", "exit status 1", "(error 1 - general error)"},
                      StatusCase{
                          "NotFound", "exit 127", "exit status 127",
                          "(error 127 - command not found (check for typos or missing commands))"},
                      StatusCase{"Three", "exit 3", "exit status 3", "(exit code 3)"},
                      StatusCase{"Killed", "kill -9 $$", "signal: killed", "(exit code -1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeKodo, TaggedLinesPassThroughAndLastLineWithoutLineEndIsKept) {
  Script("exit 0",
         "printf 'KODO INFO: from the tool\\n'\nprintf 'hello\\n' >&2\n"
         "printf 'plain\\n<KODOLOG>the log</KODOLOG>'");
  RunOutput out = run(std::any(Job(false, "", "")));
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.text, "KODO INFO: from the tool\nplain\n<KODOLOG>the log</KODOLOG>");
  const std::string stdoutText = "\n" + sink.out();  // every line now follows a line end
  // A line that already carries the tag is relayed with nothing put in front of it, so it must
  // begin right after a line end. The other lines are searched with a leading space, because they
  // get text in front of their tag.
  EXPECT_NE(stdoutText.find("\nKODO INFO: from the tool\n"), std::string::npos) << stdoutText;
  EXPECT_NE(stdoutText.find(" KODO INFO: <KODOLOG>the log</KODOLOG>\n"), std::string::npos);
  EXPECT_NE(sink.err().find(" KODO ERROR: hello\n"), std::string::npos) << sink.err();
}

class FakeKodoWorker : public FakeKodo {
 protected:
  // The worker's spool looks for queued jobs in `process` and stores results in `submit`.
  FakeKodoWorker() {
    std::filesystem::create_directories(spoolRoot / "process");
    std::filesystem::create_directories(spoolRoot / "submit");
  }
  // The options carry pointers to the fixture's clock and syslog. A worker held in a test body is
  // destroyed before the fixture's members, so the pointers stay valid for its whole life.
  std::unique_ptr<Worker> MakeWorker() {
    WorkerOptions o;
    o.dirs = SpoolDirs::Under(spoolRoot.path());
    o.clock = &clock;
    o.syslog = &syslog;
    return NewCmdRequestWorker(std::move(o));
  }
  // Reads the result file directly from the folder, without going through the spool. The check is
  // an EXPECT because an ASSERT cannot be used in a function that returns a value; an unreadable
  // file therefore fails the test and yields an empty JobResult.
  JobResult Stored(int64_t id) {
    auto r = ParseJobResult(ReadText(spoolRoot / ("submit/" + ResultFileName(id))));
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : JobResult{};
  }

  TempDir spoolRoot;
  FakeClock clock;
  FakeSyslog syslog;
};

TEST_F(FakeKodoWorker, PasswordMaskedInPullWarningFailureLineAndStoredErr) {
  // Both runs fail: the pull to produce the warning, the execute run to produce the failure line
  // and the stored Err.
  Script("echo pull broke >&2; exit 1", "echo '<KODOLOG>done</KODOLOG>'; exit 2");
  auto w = MakeWorker();
  w->AddJob(Job(false, "me", "Pa55word"));
  // A job whose tool failed still counts as work done, so the worker asks to be called again at
  // once.
  ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  EXPECT_EQ(Calls().size(), 2u);  // the execute run follows the failed pull
  JobResult r = Stored(11);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Log, "done");
  EXPECT_TRUE(r.Err.starts_with("run command failed: 'kodo exe -u me:xxx pkg fn'- ")) << r.Err;
  EXPECT_TRUE(
      r.Err.ends_with("(error 2 - misuse of shell built-ins (check for permission or access "
                      "problem))"))
      << r.Err;
  EXPECT_NE(sink.err().find("WARNING: cannot pull package before executing it: run command failed: "
                            "'kodo pull -u me:xxx pkg'- pull broke\n"),
            std::string::npos)
      << sink.err();
  EXPECT_NE(
      sink.out().find("KESTOR INFO: job 11 has failed: run command failed: 'kodo exe -u me:xxx "
                      "pkg fn'"),
      std::string::npos);
  EXPECT_EQ(sink.all().find("Pa55word"), std::string::npos);
  // The raw file is searched, so a password in some other field of the result would be found too.
  EXPECT_EQ(ReadText(spoolRoot / "submit/job_11.result").find("Pa55word"), std::string::npos);
}

// A tool that prints the registry password and the input secrets: none reaches a relayed
// line, a debug line, the Log or the Err in clear; a secret of two characters is not masked.
TEST_F(FakeKodoWorker, SecretsEchoedByTheToolAreMaskedEverywhere) {
  // The debug setting adds a line with the tool's whole output, which is one more place where the
  // secrets have to be masked.
  ScopedEnv debug("KODO_DEBUG", "1");
  // The script takes the values from its environment, so the test also shows that the credentials
  // and secrets reach the tool unmasked.
  Script("echo \"pulling with $KODO_REG_PASS\"",
         "echo \"<KODOLOG>token=$API_TOKEN pass=$KODO_REG_PASS short=$SHORT</KODOLOG>\"; "
         "echo \"err $API_TOKEN\" >&2; exit 1");
  CmdInfo c = Job(false, "me", "Pa55 w;rd");
  c.Input->Secret.push_back({"API_TOKEN", "", "t0k3n-value", false});
  c.Input->Secret.push_back({"SHORT", "", "ab", false});
  auto w = MakeWorker();
  w->AddJob(c);
  ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  JobResult r = Stored(11);
  EXPECT_EQ(r.Log, "token=xxx pass=xxx short=ab");
  EXPECT_NE(r.Err.find("err xxx"), std::string::npos) << r.Err;
  const std::string all = sink.all();
  EXPECT_NE(all.find("KODO INFO: pulling with xxx"), std::string::npos) << all;
  EXPECT_NE(all.find("KODO DEBUG: stdout='<KODOLOG>token=xxx"), std::string::npos) << all;
  for (const std::string secret : {"Pa55 w;rd", "t0k3n-value"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ReadText(spoolRoot / "submit/job_11.result").find(secret), std::string::npos);
  }
  // The job's output file holds what the tool printed and must be gone once the result is stored.
  EXPECT_FALSE(std::filesystem::exists(spoolRoot / OutputFileName(11)));
}

// The agent's own worker with tracing on: running the job and storing its result are traced
// operations, the spool's steps of the result nested in the latter.
TEST_F(FakeKodoWorker, TracedJobShowsItsRunAndItsResult) {
  Script("exit 0", "echo '<KODOLOG>traced</KODOLOG>'");
  auto w = MakeWorker();
  w->AddJob(Job(true, "", ""));
  // The list is shared with the tracer, so its lines can still be read after the tracer has gone
  // at the end of the block.
  auto lines = std::make_shared<trace::test::LineList>();
  {
    // The tracer is set up after AddJob, so the steps of storing the job are not among the
    // recorded lines.
    trace::Options o;
    o.CustomLogger = lines;
    trace::test::ScopedTracer tracer(trace::newTrace(o));
    ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  }
  EXPECT_TRUE(Stored(11).Success);
  // After the spool's and the debug lines of taking the job: the run, then the result.
  const std::vector<std::string> all = lines->lines();
  const auto run = std::find(all.begin(), all.end(), "[ 0]ENTER: run\n");
  ASSERT_NE(run, all.end());
  const std::vector<std::string> rest(run, all.end());
  // Four lines are the least that the checks below need: ENTER and EXIT for both operations. With
  // exactly four, the range copied into inResult is empty but still valid.
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest[1], "[ 0]EXIT:  run\n");
  EXPECT_EQ(rest[2], "[ 0]ENTER: sendResult\n");
  EXPECT_EQ(rest.back(), "[ 0]EXIT:  sendResult\n");
  const std::vector<std::string> inResult(rest.begin() + 3, rest.end() - 1);
  // The steps are looked up without regard to their order; the `[ 1]` is what shows them nested
  // inside sendResult, which is traced at `[ 0]`.
  for (const char* step : {"[ 1]  ENTER: submitJobResult\n", "[ 1]  ENTER: removeJob\n"}) {
    EXPECT_NE(std::find(inResult.begin(), inResult.end(), step), inResult.end()) << step;
  }
}

TEST_F(FakeKodoWorker, SuccessfulJobStoresExtractedLog) {
  // The text in front of the opening marker is not part of the log, so `KODO INFO` must not show
  // up in the stored Log.
  Script("exit 0", "echo 'KODO INFO <KODOLOG>all good</KODOLOG>'");
  auto w = MakeWorker();
  w->AddJob(Job(true, "", ""));
  ASSERT_EQ(w->RunOnce(), Worker::Next::PollNow);
  JobResult r = Stored(11);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Log, "all good");
  EXPECT_EQ(r.Err, "");
}

}  // namespace
}  // namespace rovuduv::jobs
