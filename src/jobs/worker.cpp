#include "jobs/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/errno_text.hpp"
#include "jobs/job_env.hpp"
#include "jobs/log_text.hpp"
#include "json/sax.hpp"
#include "logging/logger.hpp"
#include "pkgtool/masker.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::jobs {
namespace {

// The failure stored for a job whose tool ran before the agent stopped, when no result of it
// was stored.
constexpr std::string_view kLostResult =
    "job {} ran, but the agent stopped before its result was stored: its outcome and log are "
    "lost, and it is not run again";

}  // namespace

Worker::Worker(Runnable run, WorkerOptions options)
    : run_(std::move(run)),
      spool_(options.dirs ? std::move(*options.dirs) : SpoolDirs::Default()),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      syslog_(options.syslog != nullptr ? *options.syslog : ProcessSyslog()),
      agentEnv_(options.agentEnv ? std::move(options.agentEnv) : ProcessEnvironment),
      pulse_(options.pulse) {}

Worker::~Worker() = default;

std::unique_ptr<Worker> NewWorker(Runnable run, WorkerOptions options) {
  ROVUDUV_TRACE();
  return std::make_unique<Worker>(std::move(run), std::move(options));
}

void Worker::Start() {
  ROVUDUV_TRACE();
  workerStatus expected = workerStatus::Stopped;
  if (!status_.compare_exchange_strong(expected, workerStatus::Idle)) {
    logging::Kestor().Info.Print("worker has already started\n");
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Worker::loop(std::stop_token stop) {
  stop_ = stop;
  while (!stop.stop_requested()) {
    pulse_.Beat();
    if (RunOnce() == Next::PollNow) continue;
    pulse_.Waiting(kPollInterval);
    if (!clock_.SleepFor(kPollInterval, stop)) break;
  }
}

void Worker::AddJob(const CmdInfo& job) {
  ROVUDUV_TRACE();
  if (spool_.finished().Contains(job.JobId)) {
    logging::Kestor().Warning.Printf(
        "job {} has already run on this host, the command is not queued again\n", job.JobId);
    return;
  }
  Status st = spool_.addJob(job);
  if (!st.ok())
    logging::Kestor().Error.Printf("cannot write job to process queue: {}\n", st.message());
}

rovuduv::Result<std::optional<JobResult>> Worker::Result() {
  ROVUDUV_TRACE();
  // Listing the submit folder is most of an idle ping's file-system work, and results appear
  // there only through this worker's spool (or were left by an earlier run, which the first
  // scan finds). The count is read before the scan: a result stored while the scan runs
  // raises it afterwards, so the next call scans again.
  const uint64_t stored = spool_.resultsStored();
  if (noResultsAt_ == stored) return std::optional<JobResult>();
  auto oldest = spool_.peekJobResult();
  if (oldest.ok() && !oldest->has_value()) {
    noResultsAt_ = stored;
  } else {
    noResultsAt_.reset();
  }
  return oldest;
}

Status Worker::RemoveResult(const JobResult& result) {
  ROVUDUV_TRACE();
  return spool_.removeJobResult(result);
}

Status Worker::RefuseResult(const JobResult& result) { return spool_.refuseResult(result); }

Worker::Next Worker::RunOnce() {
  if (!stranded_.empty()) removeStranded();
  PeekedJob peeked = spool_.peekJob();
  if (peeked.job && !peeked.status.ok())
    return discardUnreadable(*peeked.job, peeked.status.message());
  if (!peeked.status.ok()) {
    // The folder or the oldest job file cannot be read, or its marker cannot be written:
    // looking again at once would meet the same error, so the loop waits its poll interval.
    logging::Kestor().Error.Printf("cannot list jobs: {}", peeked.status.message());
    return Next::Wait;
  }
  if (!peeked.job || status_.load() == workerStatus::Busy) return Next::Wait;
  if (peeked.job->ran) return finishRan(*peeked.job);

  const CmdInfo cmd = *peeked.job->cmd;
  const workerStatus before = status_.exchange(workerStatus::Busy);
  logging::Kestor().Info.Printf("starting job {}: '{}'=>'{}'", cmd.JobId, cmd.Package,
                                cmd.Function);
  debug(cmd.PrintInputVars());
  debug(cmd.PrintInputSecrets());

  // A job may run for as long as it needs; the loop is watched again once it ends.
  pulse_.Unbounded();
  RunOutput out = run_(std::any(cmd));
  pulse_.Beat();
  // The tool has ended: recorded before anything else (the outcome's log line included), so
  // that an agent stopped from here on never runs the job again. A failure here is retried
  // with the result below.
  static_cast<void>(spool_.ranMarker(cmd.JobId));
  std::string failure;
  if (!out.status.ok()) {
    failure = maskedFailure(cmd, out.status.message());
    logging::Kestor().Info.Printf("job {} has failed: {}", cmd.JobId, failure);
  } else {
    logging::Kestor().Info.Printf("job {} was successful", cmd.JobId);
  }
  const bool removed = out.outputFile.empty() ? sendResult(cmd.JobId, std::move(out.text), failure)
                                              : sendResultFromFile(cmd.JobId, out.outputFile,
                                                                   failure, peeked.job->file.name);
  // Idle again in the loop; a worker driven by hand through RunOnce stays Stopped.
  status_.store(before == workerStatus::Stopped ? workerStatus::Stopped : workerStatus::Idle);
  // A job that could not be removed stays queued; running it again at once would repeat the
  // same failure without pause.
  return removed ? Next::PollNow : Next::Wait;
}

Worker::Next Worker::finishRan(const Job& job) {
  const int64_t id = job.cmd->JobId;
  Store store{id, job.file.name, nullptr, nullptr, false};
  JobResult lost;
  if (spool_.resultExists(id)) {
    logging::Kestor().Warning.Printf(
        "job {} ran before the agent stopped and its result is stored; it is not run again\n", id);
  } else {
    logging::Kestor().Error.Printf(
        "job {} ran before the agent stopped, but its result was not stored; it is not run "
        "again\n",
        id);
    lost.JobId = id;
    lost.Success = false;
    lost.Err = fmt::format(kLostResult, id);
    lost.Time =
        json::InLocalZone(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
    store.result = &lost;
  }
  return storeAndRemove(store) ? Next::PollNow : Next::Wait;
}

Worker::Next Worker::discardUnreadable(const Job& job, const std::string& error) {
  logging::Kestor().Error.Printf(
      "kestor could not read the next job to process from the local queue, possibly due to the "
      "file '{}' being corrupted: {}\n",
      job.file.name, error);
  if (job.cmd && job.cmd->JobId > 0) {
    // The job is reported under its id and its file, whatever its name, goes with it.
    JobResult result;
    result.JobId = job.cmd->JobId;
    result.Success = false;
    result.Err = error;
    result.Time =
        json::InLocalZone(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
    return storeAndRemove({result.JobId, job.file.name, &result, nullptr, false}) ? Next::PollNow
                                                                                  : Next::Wait;
  }
  if (spool_.dirs().process.Remove(job.file.name).ok()) {
    syslog_.Err(fmt::format(
        "forcedly removed file {} from local queue, due to being unable to read it to avoid "
        "retrying\n",
        job.file.name));
    return Next::PollNow;
  }
  return Next::Wait;
}

bool Worker::sendResult(int64_t jobId, std::string log, const std::string& errorMsg) {
  ROVUDUV_TRACE();
  JobResult result;
  result.JobId = jobId;
  result.Success = errorMsg.empty();
  const std::string_view extracted = extractLogView(log);
  if (extracted.size() == log.size()) {
    result.Log = std::move(log);
  } else {
    result.Log.assign(extracted);
    std::string().swap(log);
  }
  result.Err = errorMsg;
  result.Time =
      json::InLocalZone(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
  return storeAndRemove({jobId, JobFileName(jobId), &result, nullptr, true});
}

bool Worker::sendResultFromFile(int64_t jobId, const std::string& outputFile,
                                const std::string& errorMsg, const std::string& jobFile) {
  ROVUDUV_TRACE_AS("sendResult");
  JobResult result;
  result.JobId = jobId;
  result.Success = errorMsg.empty();
  result.Err = errorMsg;
  result.Time =
      json::InLocalZone(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
  const Folder& data = spool_.dirs().data;
  const int fd = data.fs().OpenAt(data.fd(), outputFile.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    // The output is lost; the job's outcome is still reported.
    logging::Kestor().Error.Printf("cannot read the output of job {}: {}", jobId, ErrnoText(errno));
    dropOutput(jobId, outputFile);
    return storeAndRemove({jobId, jobFile, &result, nullptr, true});
  }
  UniqueFd file(fd);
  dropOutput(jobId, outputFile);  // the open descriptor keeps it readable
  auto log = FindLogInFile(fd);
  if (!log.ok()) {
    logging::Kestor().Error.Printf("cannot read the output of job {}: {}", jobId, log.message());
    return storeAndRemove({jobId, jobFile, &result, nullptr, true});
  }
  return storeAndRemove({jobId, jobFile, &result, &*log, true});
}

void Worker::dropOutput(int64_t jobId, const std::string& outputFile) {
  const Folder& data = spool_.dirs().data;
  if (data.fs().UnlinkAt(data.fd(), outputFile.c_str(), 0) == 0 || errno == ENOENT) return;
  logging::Kestor().Error.Printf("cannot remove the output of job {} ({}): {}; tried again later",
                                 jobId, data.PathOf(outputFile), ErrnoText(errno));
  stranded_.push_back(outputFile);
}

void Worker::removeStranded() {
  const Folder& data = spool_.dirs().data;
  std::erase_if(stranded_, [&](const std::string& name) {
    return data.fs().UnlinkAt(data.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
  });
}

bool Worker::storeAndRemove(const Store& store) {
  const int64_t jobId = store.jobId;
  bool ran = !store.markRan;
  bool stored = store.result == nullptr;
  bool submitted = false;
  bool told = false;  // the system log has the failure to store the result
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstStoreRetry);
  for (;;) {
    std::vector<std::string> failures;
    // Each step is tried at every attempt, whatever an earlier step gave: the submitted
    // marker, once written, makes a missing ran marker of no account.
    if (!ran) {
      Status st = spool_.ranMarker(jobId);
      ran = st.ok();
      if (!ran) failures.push_back(fmt::format("cannot mark the job as run: {}", st.message()));
    }
    if (!stored) {
      Status st = spool_.storeJobResult(*store.result, store.log);
      stored = st.ok();
      if (!stored) {
        if (!told) {
          syslog_.Err(
              fmt::format("cannot persist result for Job Id = {}: {}\n", jobId, st.message()));
          told = true;
        }
        failures.push_back(st.message());
      }
    }
    if (stored) {
      Status st = spool_.submittedMarker(jobId);
      submitted = st.ok();
      if (!submitted) {
        failures.push_back(fmt::format("cannot mark the job as submitted: {}", st.message()));
      }
    }
    if (submitted) break;
    logging::Kestor().Error.Printf(
        "cannot persist result for Job Id = {}: {}; the job is not run again, storing its "
        "result is tried again in {}s",
        jobId, fmt::join(failures, "; "),
        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // The loop waits on purpose and says so, so that a watchdog does not end the agent
    // (and with it the wait for a disk to have room again).
    pulse_.Waiting(wait);
    // Stopped only when the process ends (or a test ends the loop): the job then stays
    // queued, marked as run when that worked.
    if (!clock_.SleepFor(wait, stop_)) return false;
    pulse_.Beat();
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kLastStoreRetry);
  }
  Status removed = spool_.removeJob(jobId, store.jobFile);
  if (!removed.ok()) {
    syslog_.Err(fmt::format(
        "cannot remove Job Id = {} from local queue: {}, this could lead to Kestor trying to run "
        "it over and over again. Manual access to host is required to clean the job queue.\n",
        jobId, removed.message()));
    return false;
  }
  return true;
}

void Worker::debug(std::string_view msg) {
  ROVUDUV_TRACE();
  if (settings::Config::Get(settings::ConfigKey::KestorDebug).empty()) return;
  std::string line = "DEBUG: ";
  line += msg;
  logging::Kestor().Debug.Print(line);
}

std::string Worker::getPass(const CmdInfo& job) const {
  if (job.Input) {
    for (const auto& s : job.Input->Secret) {
      if (json::EqualFold(s.Name, "KODO_REG_PASS")) return s.Value;
    }
  }
  return JobEnvironment(job, agentEnv_()).Get("KODO_REG_PASS");
}

std::string Worker::maskedFailure(const CmdInfo& job, const std::string& text) const {
  // The runner puts KODO_REG_PASS of the job environment on the command lines. It can differ
  // from getPass (a secret named in other letter case, a repeated secret, a value expanded
  // from a placeholder), so both are masked.
  std::string masked = pkgtool::MaskAll(
      text,
      pkgtool::SecretList({getPass(job), JobEnvironment(job, agentEnv_()).Get("KODO_REG_PASS")}));
  // A failure must never be stored as a success, which an empty text would mean.
  if (masked.empty()) masked = "job failed without an error text";
  return masked;
}

}  // namespace rovuduv::jobs
