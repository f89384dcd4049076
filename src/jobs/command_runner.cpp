#include "jobs/command_runner.hpp"

#include <fmt/format.h>

#include "jobs/job_env.hpp"
#include "jobs/log_text.hpp"
#include "logging/logger.hpp"
#include "trace/trace.hpp"

namespace rovuduv::jobs {

CommandRunner::CommandRunner() : CommandRunner(pkgtool::ExeAsync, ProcessEnvironment) {}

CommandRunner::CommandRunner(Exe exe, std::function<std::vector<std::string>()> agentEnv)
    : exe_(std::move(exe)), agentEnv_(std::move(agentEnv)) {}

RunOutput CommandRunner::operator()(const std::any& data) const {
  const CmdInfo* cmd = std::any_cast<CmdInfo>(&data);
  if (cmd == nullptr) return {"", MakeError("cannot unbox command information\n")};

  const pkgtool::Envar env = JobEnvironment(*cmd, agentEnv_());
  const char* mode = cmd->Runtime ? "exec" : "exe";
  const std::string user = env.Get("KODO_REG_USER");
  const std::string pass = env.Get("KODO_REG_PASS");

  // The pull's output is only relayed; a failed pull leaves the execute run to report.
  pkgtool::ExeOutput pulled =
      exe_(fmt::format("kodo pull -u {}:{} {}", user, pass, cmd->Package), ".", env);
  if (!pulled.status.ok()) {
    logging::Plain().Printf("WARNING: cannot pull package before executing it: {}\n",
                            mask(pulled.status.message(), pass));
  }

  pkgtool::ExeOutput executed =
      exe_(fmt::format("kodo {} -u {}:{} {} {}", mode, user, pass, cmd->Package, cmd->Function),
           ".", env);
  return {std::move(executed.text), std::move(executed.status)};
}

RunOutput run(const std::any& data) {
  ROVUDUV_TRACE();
  static const CommandRunner runner;
  return runner(data);
}

std::unique_ptr<Worker> NewCmdRequestWorker(WorkerOptions options) {
  ROVUDUV_TRACE();
  return NewWorker(run, std::move(options));
}

}  // namespace rovuduv::jobs
