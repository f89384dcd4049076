#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/job_result.hpp"
#include "jobs/spool.hpp"
#include "jobs/stored_result.hpp"
#include "jobs/syslog_writer.hpp"
#include "service/heartbeat.hpp"

namespace rovuduv::jobs {

enum class workerStatus : int { Idle = 0, Busy = 1, Stopped = 2 };

// What a Runnable returns: the captured output of the job's run and its failure, if any.
struct RunOutput {
  std::string text;
  Status status;
  // When not empty, the captured output is in the file of this name in the spool's data
  // folder instead of `text`; the worker takes the job's log from it and removes it.
  std::string outputFile;
};

// Carries out one job. The worker hands it a copy of the job's CmdInfo (as std::any); the
// command runner refuses any other kind of value.
using Runnable = std::function<RunOutput(const std::any& data)>;

// The worker's seams. Defaults: the spool in the home root's data folder (SpoolDirs::Default),
// the real clock, the process-wide system log and the agent's own process environment.
struct WorkerOptions {
  std::optional<SpoolDirs> dirs;
  Clock* clock = nullptr;
  SyslogWriter* syslog = nullptr;
  // The agent's environment, from which a job's registry password may come.
  std::function<std::vector<std::string>()> agentEnv;
  // Where the loop reports that it is alive (nowhere by default).
  service::Pulse pulse;
};

// Runs the spooled jobs one at a time on a thread of its own.
//
// Threading: Start is called once by the agent's main thread; AddJob, Result and
// RemoveResult are called by the ping thread and touch only the spool's folders; everything
// else runs on the worker's thread (or on the test's thread through RunOnce, which must not
// be used while the loop runs).
class Worker {
 public:
  // How long the loop waits before looking at the spool again when it found no job, or met
  // an error that left the spool as it was.
  static constexpr std::chrono::seconds kPollInterval{5};

  explicit Worker(Runnable run, WorkerOptions options = {});
  // Stops the loop at its next wait and joins it. The agent never does this; tests do.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the loop on a thread of its own and returns at once. A second call only prints
  // "worker has already started".
  void Start();

  // How long the worker waits before it tries again to store a result that could not be
  // stored: the first wait, doubled after each failure up to the last.
  static constexpr std::chrono::seconds kFirstStoreRetry{1};
  static constexpr std::chrono::seconds kLastStoreRetry{300};

  // Spool operations of the ping thread. AddJob queues nothing for a job id that is in the
  // spool's record of finished jobs (a replayed reply): one KESTOR warning line instead.
  // Result leaves the log in the result file (JobResult::LogFile).
  // Result lists the submit folder only when a result can be there: at its first call,
  // after a call that found one or failed, and after the worker stored a result; otherwise
  // it answers none at once.
  void AddJob(const CmdInfo& job);
  rovuduv::Result<std::optional<JobResult>> Result();
  Status RemoveResult(const JobResult& result);
  // Sets a result that the control plane keeps refusing aside.
  Status RefuseResult(const JobResult& result);

  // What the loop does after one turn.
  enum class Next { PollNow, Wait };
  // One turn of the loop: takes the oldest job, if any, and runs it to its end with its
  // result stored. Returns Wait when the loop should sleep kPollInterval before the next
  // turn: no job was found, or an error left the spool as it was.
  Next RunOnce();

  workerStatus status() const { return status_.load(); }
  Spool& spool() { return spool_; }

  // Prints "DEBUG: " and `msg` on the KESTOR debug logger when KESTOR_DEBUG is set.
  void debug(std::string_view msg);
  // Stores the job's result (log taken from the tool's output) and removes the job from the
  // spool. Returns false when the job could not be removed and so stays queued.
  // `log` is taken over, since the tool's output may be many megabytes.
  //
  // A job whose tool has ended is never run again for want of its result: first job_N.ran
  // records that the tool ended (a rename, which a full disk does not stop), then the result
  // and job_N.submitted are stored. Whatever of this fails is tried again after a growing
  // wait (kFirstStoreRetry, doubled up to kLastStoreRetry), each failure on the KESTOR error
  // logger, and the loop reports to its heartbeat before and after every wait.
  bool sendResult(int64_t jobId, std::string log, const std::string& errorMsg);
  // The same with the tool's output in the file `outputFile` of the spool's data folder; the
  // log is found and stored by streaming, whatever the output's size. `jobFile` is the name
  // of the job's file in the process folder.
  bool sendResultFromFile(int64_t jobId, const std::string& outputFile, const std::string& errorMsg,
                          const std::string& jobFile);
  // The job's registry password: the first input secret named KODO_REG_PASS in any letter
  // case, else KODO_REG_PASS of the job's environment.
  std::string getPass(const CmdInfo& job) const;

 private:
  void loop(std::stop_token stop);
  // The failure text of a job with every form of its registry password masked.
  std::string maskedFailure(const CmdInfo& job, const std::string& text) const;
  // Step 2 of the loop: a job file that came with an error.
  Next discardUnreadable(const Job& job, const std::string& error);
  // A job whose tool ran before the agent stopped, its result not stored: it is not run
  // again; a result stored meanwhile is kept, else a failure saying so is stored.
  Next finishRan(const Job& job);
  // What storeAndRemove has to do for one job.
  struct Store {
    int64_t jobId = 0;
    std::string jobFile;                // the job's file in the process folder
    const JobResult* result = nullptr;  // none: job_N.result is stored already
    const FileSpan* log = nullptr;      // the result's Log from this span, when given
    bool markRan = false;               // record first that the job's tool has ended
  };
  // Stores the result and the markers, retrying as sendResult tells; then removes the job.
  // False when the job stays queued.
  bool storeAndRemove(const Store& store);
  // Removes a job's output file from the data folder; one that cannot be removed is said in
  // one line and tried again at the next turns of the loop (removeStranded), so that no
  // output is left behind for a restart to find.
  void dropOutput(int64_t jobId, const std::string& outputFile);
  void removeStranded();

  std::atomic<workerStatus> status_{workerStatus::Stopped};
  Runnable run_;
  Spool spool_;
  Clock& clock_;
  SyslogWriter& syslog_;
  std::function<std::vector<std::string>()> agentEnv_;
  service::Pulse pulse_;
  std::stop_token stop_;  // the loop's, for the waits between attempts to store a result
  std::vector<std::string> stranded_;  // output files still to remove (worker thread only)
  // The spool's count of stored results at the start of the last scan that found none (ping
  // thread only); empty when the next call must scan.
  std::optional<uint64_t> noResultsAt_;
  std::jthread thread_;  // declared last: stopped and joined before the rest goes
};

std::unique_ptr<Worker> NewWorker(Runnable run, WorkerOptions options = {});

}  // namespace rovuduv::jobs
