#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.hpp"
#include "base/folder.hpp"
#include "base/result.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/finished_jobs.hpp"
#include "jobs/job_result.hpp"
#include "jobs/stored_result.hpp"

namespace rovuduv::jobs {

// The three spool folders, each opened once and then reached only through its descriptor:
// a folder renamed, replaced or linked elsewhere after the opening redirects nothing.
struct SpoolDirs {
  Folder process;  // job files
  Folder submit;   // result files
  Folder data;     // markers, the record of finished jobs, the running job's output

  // data/process and data/submit (made when missing) under the opened folder `data`, which
  // holds the markers.
  static rovuduv::Result<SpoolDirs> Within(const Folder& data);
  // Within the home root's data folder as settings::checkPaths opened and checked it. Before
  // that check the spool has no folder: the KESTOR error logger prints why and the process
  // ends with status 1.
  static SpoolDirs Default();
  // Within `root`, opened here with `fs` (tests and tools). A failure ends the process as in
  // Default.
  static SpoolDirs Under(const std::string& root, FileSystem& fs = RealFileSystem());
};

// One entry of a spool folder, as its status (not following a link) gave it.
struct DirEntry {
  std::string name;
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  bool isDir = false;
  unsigned char type = DT_UNKNOWN;  // DT_REG, DT_DIR, DT_LNK, DT_FIFO, ...
  uid_t uid = 0;                    // its owner
};

// One spooled job as the worker sees it.
struct Job {
  DirEntry file;
  // The decoded command; for an undecodable file whose name yields an id, a command holding
  // only that JobId; absent when no id could be had.
  std::optional<CmdInfo> cmd;
  // The job's tool ran to its end in an earlier run of the agent, which stopped before the
  // result was stored (job_N.ran): the job is not run again.
  bool ran = false;
};

// What peekJob hands out: a job or none, and an error or none (both may come together).
struct PeekedJob {
  std::optional<Job> job;
  Status status;
};

// The job spool on disk between the ping thread and the worker thread.
//
// One marker file follows a job through its run: job_N.started when the job is handed out,
// renamed job_N.ran once its tool has ended, renamed job_N.submitted once its result is
// stored. A rename needs no free space, so a full disk that keeps the result from being
// stored still records that the tool has run; the job is then never run again, after a
// restart neither (see peekJob).
//
// Entries that the agent did not make are never read, run or removed: a .job or .result
// entry that is not a regular file (a FIFO, a link, a folder, ...) or that has more than one
// link is renamed "<name>.bad", one that another user owns "<name>.foreign", each with one
// KESTOR error line, and the scan goes on with the next entry.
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
  // All entries of `folder` except temporary ones, oldest modification time first.
  rovuduv::Result<std::vector<DirEntry>> lsJobs(const Folder& folder);
  // The next job to run (oldest .job entry); entries the agent did not make are set aside
  // on the way. Removes jobs whose result is stored already (job_N.submitted). A job whose
  // tool has run (job_N.ran) is handed out with `ran` set and no new marker. Any other job
  // is handed out once job_N.started is written; when that marker cannot be written, no
  // job comes out but the error: the job stays queued and is taken again at a later call.
  PeekedJob peekJob();
  // Writes job_N.started for the job's id afresh; given no job or no command it does
  // nothing.
  Status startedMarker(const Job* job);
  // Records that the job's tool has ended: job_N.started renamed job_N.ran (made afresh when
  // the started marker is gone), then made durable.
  Status ranMarker(int64_t jobId);
  bool ranMarkerExists(int64_t jobId);
  // Removes job_N.submitted, then the job's file (job_N.job, or `jobFile` when given: a
  // job file of another name that held job N); returns the first error.
  Status removeJob(int64_t jobId, const std::string& jobFile = "");
  // Adds the id to the record of finished jobs, then writes job_N.result. With `log`, the
  // result's Log is streamed from that span of a file instead of taken from result.Log.
  Status storeJobResult(const JobResult& result, const FileSpan* log = nullptr);
  // storeJobResult, then submittedMarker; the first error.
  Status submitJobResult(const JobResult& result, const FileSpan* log = nullptr);
  // Writes job_N.submitted by renaming job_N.ran or job_N.started (afresh when neither is
  // there), then makes it durable.
  Status submittedMarker(int64_t jobId);
  // How many result files submitJobResult has put in place since this spool was made. The
  // count goes up after the file is in the submit folder, so a reader that sees the new
  // count sees the file too.
  uint64_t resultsStored() const { return resultsStored_.load(std::memory_order_acquire); }
  bool submittedMarkerExists(int64_t jobId);
  // True when job_N.result is in the submit folder.
  bool resultExists(int64_t jobId);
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
  // Whether submitted markers whose job file is gone may be left (worker thread): at start,
  // after an agent that stopped between the two removals, and after a failed removal.
  bool sweepMarkers_ = true;
};

// Spool file names.
std::string JobFileName(int64_t jobId);        // job_N.job
std::string StartedFileName(int64_t jobId);    // job_N.started
std::string RanFileName(int64_t jobId);        // job_N.ran
std::string SubmittedFileName(int64_t jobId);  // job_N.submitted
// The suffix given to a spool entry that is set aside: one that is not a regular file of one
// link, or a result file that cannot be read.
inline constexpr std::string_view kSetAsideSuffix = ".bad";
// The suffix given to a spool entry that another user owns.
inline constexpr std::string_view kForeignSuffix = ".foreign";
// ResultFileName and kRefusedSuffix, the names of result files, stand with the stored
// result (jobs/stored_result.hpp).

// The job id within a file name: the first run that begins with a decimal digit and goes on
// with digits and commas, read as a signed 64-bit decimal integer (a comma, no run at all or
// a number out of range fail).
rovuduv::Result<int64_t> JobIdFromName(std::string_view name);

}  // namespace rovuduv::jobs
