#include "jobs/command_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "jobs/job_env.hpp"
#include "jobs/log_text.hpp"
#include "json/sax.hpp"
#include "logging/logger.hpp"
#include "trace/trace.hpp"

namespace rovuduv::jobs {
namespace {

// Input secrets shorter than this are not masked: masking "a" would mangle every text.
constexpr std::size_t kMinMaskedSecret = 3;

// The job environment as seen by the words of the command line: only the job's own names.
class JobOnly : public pkgtool::Configuration {
 public:
  JobOnly(const pkgtool::Envar& env, std::set<std::string> names)
      : env_(env), names_(std::move(names)) {}
  std::string Get(const std::string& name) const override {
    return names_.contains(name) ? env_.Get(name) : std::string();
  }
  std::map<std::string, std::string> Vars() const override {
    std::map<std::string, std::string> out;
    for (const std::string& n : names_) out[n] = env_.Get(n);
    return out;
  }
  std::vector<std::string> Slice() const override {
    std::vector<std::string> out;
    for (const auto& [n, v] : Vars()) out.push_back(n + "=" + v);
    return out;
  }

 private:
  const pkgtool::Envar& env_;
  std::set<std::string> names_;
};

std::set<std::string> JobNames(const CmdInfo& cmd) {
  std::set<std::string> names;
  if (cmd.Input) {
    for (const auto& v : cmd.Input->Var) names.insert(v.Name);
    for (const auto& s : cmd.Input->Secret) names.insert(s.Name);
  }
  if (cmd.Verbose) names.insert("TESSEL_DEBUG");
  return names;
}

pkgtool::ExeOutput RunWithExeArgs(const ToolRun& run) {
  return pkgtool::ExeArgs(run.shown, run.words, run.dir, *run.env, run.options);
}

// Splits `tail` (package, or package and function) and expands it against the job's names.
Result<std::vector<std::string>> TailWords(std::string_view tail, const JobOnly& view) {
  auto split = pkgtool::SplitWords(tail);
  if (!split.ok()) return split.error();
  return pkgtool::MergeEnvironmentVars(*split, view);
}

}  // namespace

std::string OutputFileName(int64_t jobId) { return fmt::format(".tmp-job_{}.output", jobId); }

std::vector<std::string> JobSecrets(const CmdInfo& cmd, const pkgtool::Configuration& env) {
  std::vector<std::string> secrets{env.Get("KODO_REG_PASS")};
  if (cmd.Input) {
    for (const auto& s : cmd.Input->Secret) {
      if (json::EqualFold(s.Name, "KODO_REG_PASS") || s.Value.size() >= kMinMaskedSecret) {
        secrets.push_back(s.Value);
      }
    }
  }
  return pkgtool::SecretList(std::move(secrets));
}

CommandRunner::CommandRunner() : CommandRunner(std::nullopt) {}

CommandRunner::CommandRunner(std::optional<Folder> capture)
    : CommandRunner(RunWithExeArgs, ProcessEnvironment, std::move(capture)) {}

CommandRunner::CommandRunner(ExeWords exe, std::function<std::vector<std::string>()> agentEnv,
                             std::optional<Folder> capture)
    : exe_(std::move(exe)), agentEnv_(std::move(agentEnv)), capture_(std::move(capture)) {}

CommandRunner::CommandRunner(Exe exe, std::function<std::vector<std::string>()> agentEnv)
    : exe_(
          [exe = std::move(exe)](const ToolRun& run) { return exe(run.shown, run.dir, *run.env); }),
      agentEnv_(std::move(agentEnv)) {}

RunOutput CommandRunner::operator()(const std::any& data) const {
  ROVUDUV_TRACE_AS("run");
  const CmdInfo* cmd = std::any_cast<CmdInfo>(&data);
  if (cmd == nullptr) return {"", MakeError("cannot unbox command information\n")};

  const pkgtool::Envar env = JobEnvironment(*cmd, agentEnv_());
  const JobOnly view(env, JobNames(*cmd));
  const char* mode = cmd->Runtime ? "exec" : "exe";
  const std::string user = env.Get("KODO_REG_USER");
  const std::string pass = env.Get("KODO_REG_PASS");
  const std::string credentials = user + ":" + pass;

  ToolRun run;
  run.dir = ".";
  run.env = &env;
  run.options.secrets = JobSecrets(*cmd, env);

  // The pull's output is only relayed; a failed pull leaves the execute run to report.
  run.shown = fmt::format("kodo pull -u {} {}", credentials, cmd->Package);
  pkgtool::ExeOutput pulled;
  auto pullTail = TailWords(cmd->Package, view);
  if (pullTail.ok()) {
    run.words = {"kodo", "pull", "-u", credentials};
    run.words.insert(run.words.end(), pullTail->begin(), pullTail->end());
    pulled = exe_(run);
  } else {
    pulled.status = pullTail.error();
  }
  if (!pulled.status.ok()) {
    logging::Plain().PrintfAt(
        logging::Priority::Warning, "WARNING: cannot pull package before executing it: {}\n",
        pkgtool::MaskAll(mask(pulled.status.message(), pass), run.options.secrets));
  }

  run.shown = fmt::format("kodo {} -u {} {} {}", mode, credentials, cmd->Package, cmd->Function);
  auto execTail = TailWords(cmd->Package + " " + cmd->Function, view);
  if (!execTail.ok()) return {"", execTail.error()};
  run.words = {"kodo", mode, "-u", credentials};
  run.words.insert(run.words.end(), execTail->begin(), execTail->end());

  // The execute run's output goes to a file, so that a job's output costs no memory.
  RunOutput result;
  int capture = -1;
  if (capture_) {
    // Made afresh: whatever lies under the name (a file of an earlier run, a link) is
    // removed, never written through.
    const std::string name = OutputFileName(cmd->JobId);
    FileSystem& fs = capture_->fs();
    fs.UnlinkAt(capture_->fd(), name.c_str());
    capture = fs.OpenAt(capture_->fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (capture < 0) {
      // Nothing to stream into: the output is kept in memory instead.
      logging::Kestor().Warning.Printf("cannot keep the output of job {} in {}: {}", cmd->JobId,
                                       capture_->PathOf(name), ErrnoText(errno));
    } else {
      result.outputFile = name;
    }
  }
  run.options.captureFd = capture;
  pkgtool::ExeOutput executed = exe_(run);
  if (capture >= 0) capture_->fs().Close(capture);
  result.text = std::move(executed.text);
  result.status = std::move(executed.status);
  return result;
}

RunOutput run(const std::any& data) {
  // Traced by the runner itself, which the agent's worker calls directly.
  static const CommandRunner runner;
  return runner(data);
}

std::unique_ptr<Worker> NewCmdRequestWorker(WorkerOptions options) {
  ROVUDUV_TRACE();
  if (!options.dirs) options.dirs = SpoolDirs::Default();
  auto runner = std::make_shared<CommandRunner>(options.dirs->data);
  return NewWorker([runner](const std::any& data) { return (*runner)(data); }, std::move(options));
}

}  // namespace rovuduv::jobs
