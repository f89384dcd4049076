#pragma once

#include <string>
#include <vector>

#include "jobs/cmd_info.hpp"
#include "pkgtool/envar.hpp"

namespace rovuduv::jobs {

// The agent's own process environment as NAME=value entries, in its order.
std::vector<std::string> ProcessEnvironment();

// The environment of both package-tool runs of a job:
//  - not Runtime: `agentEnv` with the job's entries copied over it, every value then expanded;
//  - Runtime: the job's entries alone, unexpanded;
//  - Verbose: TESSEL_DEBUG=true over any value it had.
pkgtool::Envar JobEnvironment(const CmdInfo& cmd, const std::vector<std::string>& agentEnv);

}  // namespace rovuduv::jobs
