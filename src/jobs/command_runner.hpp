#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/worker.hpp"
#include "pkgtool/runner.hpp"

namespace rovuduv::jobs {

// Runs one job command through the package tool: "kodo pull" of the package (its failure
// only warns), then "kodo exe" (or "exec" for a runtime job) of the function, both with the
// job's environment and registry credentials. Called on the worker's thread only.
class CommandRunner {
 public:
  using Exe = std::function<pkgtool::ExeOutput(std::string_view cmd, const std::string& dir,
                                               const pkgtool::Configuration& env)>;

  // Defaults: pkgtool::ExeAsync and the agent's own process environment.
  CommandRunner();
  CommandRunner(Exe exe, std::function<std::vector<std::string>()> agentEnv);

  RunOutput operator()(const std::any& data) const;

 private:
  Exe exe_;
  std::function<std::vector<std::string>()> agentEnv_;
};

// The worker's Runnable for command jobs.
RunOutput run(const std::any& data);

// The worker that the agent makes: NewWorker of the command runner.
std::unique_ptr<Worker> NewCmdRequestWorker(WorkerOptions options = {});

}  // namespace rovuduv::jobs
