/*
 * Checks how JobEnvironment merges a job's variables and secrets with the agent's environment, and
 * that ProcessEnvironment lists the real one. The merge tests pass kAgent in as the agent's
 * entries, so their outcome does not depend on the machine. For a job that is not runtime, a job
 * variable replaces an agent entry and a secret replaces both; a runtime job starts without the
 * agent's entries.
 */
#include "jobs/job_env.hpp"

#include <gtest/gtest.h>

namespace rovuduv::jobs {
namespace {

CmdInfo WithVars(std::vector<Var> vars, std::vector<Secret> secrets = {}) {
  CmdInfo c;
  c.JobId = 1;
  // Input is an optional and needs a value before its two lists can be assigned.
  c.Input.emplace();
  c.Input->Var = std::move(vars);
  c.Input->Secret = std::move(secrets);
  return c;
}

Var V(std::string name, std::string value, std::string dflt = "") {
  return Var{std::move(name), "", false, "", std::move(value), std::move(dflt)};
}

const std::vector<std::string> kAgent = {"HOME=/home/agent", "PATH=/usr/bin:/bin", "SHARED=agent",
                                         "KODO_REG_PASS=agentpw"};

TEST(JobEnvironment, NotRuntimeInheritsAgentAndExpands) {
  auto env = JobEnvironment(WithVars({V("TOOL", "${HOME}/bin"), V("SHARED", "job")}), kAgent);
  EXPECT_EQ(env.Get("TOOL"), "/home/agent/bin");
  EXPECT_EQ(env.Get("SHARED"), "job");
  EXPECT_EQ(env.Get("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(env.Get("TESSEL_DEBUG"), "");
}

TEST(JobEnvironment, RuntimeHoldsTheJobEntriesAloneUnexpanded) {
  CmdInfo c = WithVars({V("TOOL", "${HOME}/bin")});
  c.Runtime = true;
  auto env = JobEnvironment(c, kAgent);
  EXPECT_EQ(env.Vars(), (std::map<std::string, std::string>{{"TOOL", "${HOME}/bin"}}));
}

TEST(JobEnvironment, VerboseSetsTesselDebugOverAnyValue) {
  CmdInfo c = WithVars({V("TESSEL_DEBUG", "no")});
  c.Verbose = true;
  EXPECT_EQ(JobEnvironment(c, kAgent).Get("TESSEL_DEBUG"), "true");
  CmdInfo bare;
  bare.Runtime = true;
  bare.Verbose = true;
  EXPECT_EQ(JobEnvironment(bare, kAgent).Vars(),
            (std::map<std::string, std::string>{{"TESSEL_DEBUG", "true"}}));
}

TEST(JobEnvironment, NoInputIsTheAgentEnvironment) {
  auto env = JobEnvironment(CmdInfo{}, kAgent);
  // The sizes agree because the names in kAgent differ; a repeated name would collapse into one
  // map entry.
  EXPECT_EQ(env.Vars().size(), kAgent.size());
  EXPECT_EQ(env.Get("HOME"), "/home/agent");
}

TEST(JobEnvironment, DefaultOnlyVariableHidesInheritedValue) {
  auto env = JobEnvironment(WithVars({V("SHARED", "", "dflt")}), kAgent);
  // A variable with an empty value still counts as set: it hides SHARED=agent, and its default is
  // not filled in. The count below tells an empty entry from a missing one, which Get cannot do.
  EXPECT_EQ(env.Get("SHARED"), "");
  EXPECT_EQ(env.Vars().count("SHARED"), 1u);
}

TEST(JobEnvironment, SecretWinsOverVariableOfSameName) {
  auto env = JobEnvironment(
      WithVars({V("KODO_REG_PASS", "var")}, {{"KODO_REG_PASS", "", "sec", true}}), kAgent);
  EXPECT_EQ(env.Get("KODO_REG_PASS"), "sec");
}

TEST(ProcessEnvironment, HoldsTheProcessEntries) {
  ::setenv("JOBS_TEST_MARK", "a=b", 1);
  auto entries = ProcessEnvironment();
  // The value contains an equals sign itself, so this also shows that an entry comes back whole.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "JOBS_TEST_MARK=a=b"), entries.end());
  ::unsetenv("JOBS_TEST_MARK");
}

}  // namespace
}  // namespace rovuduv::jobs
