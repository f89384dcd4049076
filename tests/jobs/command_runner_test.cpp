/*
 * Checks the command lines, the environment and the result of CommandRunner without starting a
 * process. Each test gives the runner two callables: one forwards a command to a FakeExe, the
 * other supplies the agent's environment as NAME=value strings. The runner takes a job wrapped in
 * std::any, calls the first callable for the pull and then for the execute run, and the tests read
 * back what FakeExe recorded. Answers have to be queued before the runner is called, because
 * FakeExe hands them out front first.
 */
#include "jobs/command_runner.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace rovuduv::jobs {
namespace {

using testing::CaptureSink;

// Owns copies of what was passed, because the command arrives as a string_view whose text need not
// outlive the call.
struct Call {
  std::string cmd;
  std::string dir;
  std::map<std::string, std::string> env;
};

// Stands in for the process runner: records each command line and answers in turn.
class FakeExe {
 public:
  pkgtool::ExeOutput operator()(std::string_view cmd, const std::string& dir,
                                const pkgtool::Configuration& env) {
    // Recording comes before an answer is chosen, so a call is counted even when no answer is
    // queued.
    calls.push_back({std::string(cmd), dir, env.Vars()});
    // Without a queued answer a default ExeOutput is returned, so tests that look at the command
    // lines alone can leave answers empty.
    if (answers.empty()) return {};
    auto a = answers.front();
    // Dropping the front entry makes the first answer serve the pull and the second one the
    // execute run.
    answers.erase(answers.begin());
    return a;
  }
  std::vector<Call> calls;
  std::vector<pkgtool::ExeOutput> answers;
};

CmdInfo Job(bool runtime, std::string user, std::string pass) {
  return testing::JobWithCredentials(1, runtime, user, pass);
}

// agentEnv is what the runner's second callable returns; pull and exec are the complete command
// lines expected, in that order.
struct LineCase {
  const char* name;
  CmdInfo cmd;
  std::vector<std::string> agentEnv;
  std::string pull;
  std::string exec;
};

class RunnerLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(RunnerLines, PullThenExecuteWithCredentials) {
  FakeExe exe;
  const auto& c = GetParam();
  // The lambdas capture by reference, so what the runner sends through them can still be read from
  // exe after the run.
  CommandRunner runner([&](auto cmd, auto& dir, auto& env) { return exe(cmd, dir, env); },
                       [&] { return c.agentEnv; });
  RunOutput out = runner(std::any(c.cmd));
  // This has to stop the test on failure, since the lines below index both calls and would read
  // past the end of the vector if one were missing.
  ASSERT_EQ(exe.calls.size(), 2u);
  EXPECT_EQ(exe.calls[0].cmd, c.pull);
  EXPECT_EQ(exe.calls[1].cmd, c.exec);
  EXPECT_EQ(exe.calls[0].dir, ".");
  EXPECT_EQ(exe.calls[1].dir, ".");
  EXPECT_EQ(exe.calls[0].env, exe.calls[1].env);
}

// The runtime flag turns `exe` into `exec` and also decides whose credentials count. With empty
// credentials and runtime false, the agent's KODO_REG_USER and KODO_REG_PASS are used and give `-u
// au:ap`; with runtime true the same agent entries are ignored and the argument stays `:`, the
// colon being kept even between two empty parts.
INSTANTIATE_TEST_SUITE_P(Table, RunnerLines,
                         ::testing::Values(LineCase{"Exe",
                                                    Job(false, "me", "pw"),
                                                    {},
                                                    "kodo pull -u me:pw pkg",
                                                    "kodo exe -u me:pw pkg fn"},
                                           LineCase{"Exec",
                                                    Job(true, "me", "pw"),
                                                    {},
                                                    "kodo pull -u me:pw pkg",
                                                    "kodo exec -u me:pw pkg fn"},
                                           LineCase{"EmptyCredentials",
                                                    Job(false, "", ""),
                                                    {},
                                                    "kodo pull -u : pkg",
                                                    "kodo exe -u : pkg fn"},
                                           LineCase{"CredentialsInheritedWhenNotRuntime",
                                                    Job(false, "", ""),
                                                    {"KODO_REG_USER=au", "KODO_REG_PASS=ap"},
                                                    "kodo pull -u au:ap pkg",
                                                    "kodo exe -u au:ap pkg fn"},
                                           LineCase{"NothingInheritedWhenRuntime",
                                                    Job(true, "", ""),
                                                    {"KODO_REG_USER=au", "KODO_REG_PASS=ap"},
                                                    "kodo pull -u : pkg",
                                                    "kodo exec -u : pkg fn"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandRunner, PassesTheJobEnvironment) {
  FakeExe exe;
  CmdInfo c = Job(false, "me", "pw");
  c.Verbose = true;
  // The fifth field is the value; `${HOME}/bin` becomes `/h/bin` through the agent's HOME=/h.
  c.Input->Var.push_back({"TOOL", "", false, "", "${HOME}/bin", ""});
  CommandRunner runner([&](auto cmd, auto& dir, auto& env) { return exe(cmd, dir, env); },
                       [] {
                         return std::vector<std::string>{"HOME=/h", "PATH=/bin"};
                       });
  (void)runner(std::any(c));
  ASSERT_EQ(exe.calls.size(), 2u);
  // The whole map is compared, so an unexpected entry fails the test just as a missing one does.
  EXPECT_EQ(exe.calls[1].env, (std::map<std::string, std::string>{{"HOME", "/h"},
                                                                  {"PATH", "/bin"},
                                                                  {"KODO_REG_USER", "me"},
                                                                  {"KODO_REG_PASS", "pw"},
                                                                  {"TOOL", "/h/bin"},
                                                                  {"TESSEL_DEBUG", "true"}}));
}

TEST(CommandRunner, FailedPullWarnsMaskedAndExecuteStillRuns) {
  CaptureSink sink;
  FakeExe exe;
  // The error text carries the password twice, inside the command and on its own, so masking the
  // `-u` argument alone would not be enough.
  exe.answers = {{"pulled", MakeError("run command failed: 'kodo pull -u me:pw pkg'- pw")},
                 {"executed", MakeError("exec failed")}};
  CommandRunner runner([&](auto cmd, auto& dir, auto& env) { return exe(cmd, dir, env); },
                       [] { return std::vector<std::string>{}; });
  RunOutput out = runner(std::any(Job(false, "me", "pw")));
  EXPECT_EQ(exe.calls.size(), 2u);
  // The result is the execute run's answer alone; the pull's text and error are not merged into
  // it.
  EXPECT_EQ(out.text, "executed");
  EXPECT_EQ(out.status.message(), "exec failed");
  EXPECT_NE(sink.err().find("WARNING: cannot pull package before executing it: run command failed: "
                            "'kodo pull -u me:xxx pkg'- xxx\n"),
            std::string::npos)
      << sink.err();
  EXPECT_EQ(sink.all().find("pw"), std::string::npos);
}

TEST(CommandRunner, ReturnsExecuteOutputAsItComes) {
  FakeExe exe;
  // The markers and the line end come back untouched, so taking the log out of the text is left to
  // the caller.
  exe.answers = {{"ignored", Status::Ok()}, {"<KODOLOG>x</KODOLOG>\n", Status::Ok()}};
  CommandRunner runner([&](auto cmd, auto& dir, auto& env) { return exe(cmd, dir, env); },
                       [] { return std::vector<std::string>{}; });
  RunOutput out = runner(std::any(Job(false, "", "")));
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.text, "<KODOLOG>x</KODOLOG>\n");
}

TEST(CommandRunner, RefusesValuesThatAreNotCommands) {
  FakeExe exe;
  CommandRunner runner([&](auto cmd, auto& dir, auto& env) { return exe(cmd, dir, env); },
                       [] { return std::vector<std::string>{}; });
  // A std::any that holds a string instead of a CmdInfo ends in a failed status before a command
  // is sent, hence the empty call list.
  RunOutput out = runner(std::any(std::string("x")));
  EXPECT_EQ(out.status.message(), "cannot unbox command information\n");
  EXPECT_TRUE(exe.calls.empty());
}

}  // namespace
}  // namespace rovuduv::jobs
