#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder.hpp"
#include "jobs/worker.hpp"
#include "pkgtool/runner.hpp"

namespace rovuduv::jobs {

// One run of the package tool as the command runner prepares it.
struct ToolRun {
  std::string shown;               // the command line, as failure texts quote it
  std::vector<std::string> words;  // "kodo" and its arguments, final
  std::string dir;
  const pkgtool::Configuration* env = nullptr;  // the complete environment of the tool
  pkgtool::ExeOptions options;
};

// Runs one job command through the package tool: "kodo pull" of the package (its failure
// only warns), then "kodo exe" (or "exec" for a runtime job) of the function, both with the
// job's environment and registry credentials. Called on the worker's thread only.
//
// The credentials reach the tool as the one word user:password, byte for byte. The package
// and function are split into words by shell-word rules and their ${NAME} placeholders are
// expanded from the job's own entries only (its variables and secrets, and TESSEL_DEBUG):
// a name that only the agent's environment holds expands to nothing. The registry password
// and every input secret of three or more characters are masked as "xxx" in all the run
// prints or returns.
class CommandRunner {
 public:
  // A process runner that takes the command line only (its output comes back as text).
  using Exe = std::function<pkgtool::ExeOutput(std::string_view cmd, const std::string& dir,
                                               const pkgtool::Configuration& env)>;
  using ExeWords = std::function<pkgtool::ExeOutput(const ToolRun& run)>;

  // Defaults: pkgtool::ExeArgs and the agent's own process environment; the execute run's
  // output is kept in memory, or with `capture` captured into a file made afresh in that
  // folder (RunOutput::outputFile names it there).
  CommandRunner();
  explicit CommandRunner(std::optional<Folder> capture);
  CommandRunner(ExeWords exe, std::function<std::vector<std::string>()> agentEnv,
                std::optional<Folder> capture);
  // With a line-only runner the output is kept in memory (tests).
  CommandRunner(Exe exe, std::function<std::vector<std::string>()> agentEnv);

  RunOutput operator()(const std::any& data) const;

 private:
  ExeWords exe_;
  std::function<std::vector<std::string>()> agentEnv_;
  std::optional<Folder> capture_;  // none: output kept in memory
};

// The texts a job's runs must never show: its registry password and every input secret of
// three or more characters.
std::vector<std::string> JobSecrets(const CmdInfo& cmd, const pkgtool::Configuration& env);

// The name of the file that holds a job's captured output while the job runs; a temporary
// name, which spool scans skip and start-up clears.
std::string OutputFileName(int64_t jobId);

// The worker's Runnable for command jobs, its output in memory.
RunOutput run(const std::any& data);

// The worker that the agent makes: NewWorker of the command runner, its output captured
// into the spool's data folder.
std::unique_ptr<Worker> NewCmdRequestWorker(WorkerOptions options = {});

}  // namespace rovuduv::jobs
