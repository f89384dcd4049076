/*
 * Builds a job's environment from its own entries, laid over the agent's unless the job is a
 * runtime one.
 */
#include "jobs/job_env.hpp"

#include <unistd.h>

namespace rovuduv::jobs {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // A null environ, as after clearenv, gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

pkgtool::Envar JobEnvironment(const CmdInfo& cmd, const std::vector<std::string>& agentEnv) {
  pkgtool::Envar job = pkgtool::NewEnVarFromSlice(cmd.Env());
  pkgtool::Envar env;
  if (cmd.Runtime) {
    env = std::move(job);
  } else {
    env = pkgtool::NewEnVarFromSlice(agentEnv);
    env.Merge(job);
  }
  // Set last, so no job entry can override it.
  if (cmd.Verbose) env.Set("TESSEL_DEBUG", "true");
  return env;
}

}  // namespace rovuduv::jobs
