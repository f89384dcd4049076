#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/finished_jobs.hpp"
#include "jobs/job_result.hpp"
#include "jobs/stored_result.hpp"

namespace rovuduv::jobs {

// The three spool folders, worked out afresh at each use. The defaults follow the home root
// (settings::processDir, submitDir and dataDir); tests point them at temporary folders.
struct SpoolDirs {
  std::function<std::string()> process;  // job files
  std::function<std::string()> submit;   // result files
  std::function<std::string()> data;     // marker files

  static SpoolDirs Default();
  // process, submit and marker folders fixed under `root`: root/process, root/submit, root.
  static SpoolDirs Under(const std::string& root);
};

// One entry of a spool folder.
struct DirEntry {
  std::string name;
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  bool isDir = false;
};

// One spooled job as the worker sees it.
struct Job {
  DirEntry file;
  // The decoded command; for an undecodable file whose name yields an id, a command holding
  // only that JobId; absent when no id could be had.
  std::optional<CmdInfo> cmd;
};

// What peekJob hands out: a job or none, and an error or none (both may come together).
struct PeekedJob {
  std::optional<Job> job;
  Status status;
};

// The job spool on disk between the ping thread and the worker thread.
//
// Threading: the ping thread calls addJob, peekJobResult and removeJobResult; the worker
// thread calls the rest. Nothing is locked: the two meet only in the folders, every job and
// result file appears whole (written under a temporary name, then renamed), and no file is
// removed by both threads. The count of stored results is the one value both threads touch
// in memory (atomically).
class Spool {
 public:
  explicit Spool(SpoolDirs dirs = SpoolDirs::Default())
      : dirs_(std::move(dirs)), finished_(dirs_.data) {}

  // How many pings in a row a result file may fail to be read before it is set aside.
  static constexpr int kMaxReadTries = 3;

  // Writes the command as job_N.job (owner read/write only) into the process folder.
  Status addJob(const CmdInfo& job);
  // All entries of `dirname` except temporary ones, oldest modification time first.
  rovuduv::Result<std::vector<DirEntry>> lsJobs(const std::string& dirname);
  // The next job to run (oldest .job file). Removes jobs whose result is stored already and
  // writes job_N.started for the job handed out.
  PeekedJob peekJob();
  // Writes job_N.started for the job's id; given no job or no command it does nothing.
  Status startedMarker(const Job* job);
  // Removes job_N.submitted, then the job's file (job_N.job, or `jobFile` when given: a
  // job file of another name that held job N); returns the first error.
  Status removeJob(int64_t jobId, const std::string& jobFile = "");
  // Adds the id to the record of finished jobs, then writes job_N.result, then
  // job_N.submitted (and drops job_N.started). With `log`, the result's Log is streamed from
  // that span of a file instead of taken from result.Log.
  Status submitJobResult(const JobResult& result, const FileSpan* log = nullptr);
  Status submittedMarker(int64_t jobId);
  // How many result files submitJobResult has put in place since this spool was made. The
  // count goes up after the file is in the submit folder, so a reader that sees the new
  // count sees the file too.
  uint64_t resultsStored() const { return resultsStored_.load(std::memory_order_acquire); }
  bool submittedMarkerExists(int64_t jobId);
  // The oldest stored result, or none. A result file that cannot be decoded, or that could
  // not be read kMaxReadTries times in a row, is set aside under the name "<name>.bad"
  // (which no scan takes) with one KESTOR error line, and the next result is looked at, so
  // that one bad file cannot hold back every later result. A read that fails fewer times
  // leaves the file in place and returns the error.
  // The Log is left in its file (JobResult::LogFile) for the ping to stream.
  rovuduv::Result<std::optional<JobResult>> peekJobResult();
  // The same, with the Log read into memory.
  rovuduv::Result<std::optional<JobResult>> loadJobResult();
  Status removeJobResult(const JobResult& result);
  // Sets the result's file aside as "job_N.result.refused" (kept, taken by no scan): the
  // control plane refuses the request that carries it.
  Status refuseResult(const JobResult& result);

  // The ids of the jobs whose result was stored (ping thread: Contains; worker: Add).
  const FinishedJobs& finished() const { return finished_; }

  const SpoolDirs& dirs() const { return dirs_; }

 private:
  SpoolDirs dirs_;
  FinishedJobs finished_;
  // The result file whose reading failed last, and how many times in a row (ping thread).
  std::string unreadableName_;
  int unreadableTries_ = 0;
  std::atomic<uint64_t> resultsStored_{0};
};

// Spool file names.
std::string JobFileName(int64_t jobId);        // job_N.job
std::string StartedFileName(int64_t jobId);    // job_N.started
std::string SubmittedFileName(int64_t jobId);  // job_N.submitted
std::string ResultFileName(int64_t jobId);     // job_N.result
// The suffix given to a result file that is set aside.
inline constexpr std::string_view kSetAsideSuffix = ".bad";
// The suffix given to a result file that the control plane kept refusing.
inline constexpr std::string_view kRefusedSuffix = ".refused";

// The job id within a file name: the first run that begins with a decimal digit and goes on
// with digits and commas, read as a signed 64-bit decimal integer (a comma, no run at all or
// a number out of range fail).
rovuduv::Result<int64_t> JobIdFromName(std::string_view name);

}  // namespace rovuduv::jobs
