#include "jobs/spool.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "logging/logger.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::jobs {
namespace {

constexpr mode_t kJobFileMode = 0600;
// Result files carry the tool's log of the job, so only the agent's own user may read them.
constexpr mode_t kResultFileMode = 0600;
constexpr mode_t kMarkerMode = 0777;

Error SysError(std::string_view op, const std::string& path, int err) {
  return MakeError(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// The part of a name from its last "." on, or empty text.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

const DirEntry* FirstWithExtension(const std::vector<DirEntry>& entries, std::string_view ext) {
  for (const auto& e : entries) {
    if (Extension(e.name) == ext) return &e;
  }
  return nullptr;
}

// What an entry that is not a regular file is, for messages.
std::string_view KindOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return "a folder";
    case DT_LNK:
      return "a symbolic link";
    case DT_FIFO:
      return "a FIFO";
    case DT_SOCK:
      return "a socket";
    case DT_CHR:
    case DT_BLK:
      return "a device";
    default:
      return "of an unknown kind";
  }
}

// Why an entry cannot be one the agent wrote, and the suffix it is set aside under; none
// for a regular file of the agent's own user with one link.
struct Refusal {
  std::string why;
  std::string_view suffix;
};
std::optional<Refusal> Refuse(unsigned char type, uid_t uid, nlink_t links) {
  if (type != DT_REG) {
    return Refusal{fmt::format("is {}, not a regular file", KindOf(type)), kSetAsideSuffix};
  }
  if (uid != ::geteuid()) {
    return Refusal{fmt::format("is owned by user {}, not by the agent's user {}", uid, ::geteuid()),
                   kForeignSuffix};
  }
  if (links != 1) return Refusal{fmt::format("has {} links", links), kSetAsideSuffix};
  return std::nullopt;
}

// Renames `name` to `name + suffix` (replacing an earlier one of that name) with one KESTOR
// error line that says what the entry is ("<what> <name> <why>; set aside as <new name>").
Status SetAside(const Folder& folder, const std::string& name, const Refusal& refusal,
                std::string_view what) {
  const std::string aside = name + std::string(refusal.suffix);
  if (Status st = folder.Rename(name, aside); !st.ok()) {
    return MakeError(
        fmt::format("cannot set {} {} aside ({}): {}", what, name, refusal.why, st.message()));
  }
  logging::Kestor().Error.Printf("{} {} {}; set aside as {}\n", what, name, refusal.why, aside);
  return Status::Ok();
}

// Reads the job file `name` through one descriptor, opened without following a link or
// waiting on a FIFO. `refusal` is set, and nothing read, for an entry the agent cannot have
// written; an error is a failure to open or read.
Result<std::string> ReadJobFile(const Folder& folder, const std::string& name,
                                std::optional<Refusal>& refusal) {
  FileSystem& fs = folder.fs();
  struct stat st;
  int err = 0;
  auto opened = folder.OpenLatest(name, O_RDONLY, 0, &st, &err);
  if (!opened.ok()) {
    // A link put in place since the listing.
    if (err == ELOOP) refusal = Refuse(DT_LNK, 0, 1);
    return opened.error();
  }
  UniqueFd fd = std::move(*opened);
  if (st.st_nlink == 0) {
    return MakeError(fmt::format("{} was replaced while it was read", folder.PathOf(name)));
  }
  refusal = Refuse(IFTODT(st.st_mode), st.st_uid, st.st_nlink);
  if (refusal) return std::string();
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = fs.Read(fd.get(), buf, sizeof buf);
    if (n < 0) return SysError("read", folder.PathOf(name), errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Makes an empty marker file afresh. A marker that exists is removed first and a new one
// created exclusively, so that nothing is ever truncated through a symbolic or hard link
// put in its place.
Status WriteMarker(const Folder& folder, const std::string& name) {
  FileSystem& fs = folder.fs();
  if (fs.UnlinkAt(folder.fd(), name.c_str()) != 0 && errno != ENOENT) {
    return SysError("remove", folder.PathOf(name), errno);
  }
  const int fd =
      fs.OpenAt(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kMarkerMode);
  if (fd < 0) return SysError("open", folder.PathOf(name), errno);
  if (fs.Close(fd) != 0) return SysError("close", folder.PathOf(name), errno);
  return Status::Ok();
}

// Renames the marker `from` to `to`. False, with no error, when `from` is not there.
Result<bool> MoveMarker(const Folder& folder, const std::string& from, const std::string& to) {
  if (folder.fs().RenameAt(folder.fd(), from.c_str(), folder.fd(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("rename", fmt::format("{} {}", folder.PathOf(from), folder.PathOf(to)), errno);
}

bool Exists(const Folder& folder, const std::string& name) { return folder.Stat(name).ok(); }

[[noreturn]] void NoSpool(const std::string& why) {
  logging::Kestor().Error.Printf("cannot open the job spool: {}\n", why);
  logging::ExitProcess(1);
}

}  // namespace

rovuduv::Result<SpoolDirs> SpoolDirs::Within(const Folder& data) {
  auto process = data.OpenSub("process", true);
  if (!process.ok()) return process.error();
  auto submit = data.OpenSub("submit", true);
  if (!submit.ok()) return submit.error();
  return SpoolDirs{std::move(process).value(), std::move(submit).value(), data};
}

SpoolDirs SpoolDirs::Default() {
  auto data = settings::HomeDataFolder();
  if (!data.ok()) NoSpool(data.message());
  auto dirs = Within(*data);
  if (!dirs.ok()) NoSpool(dirs.message());
  return std::move(dirs).value();
}

SpoolDirs SpoolDirs::Under(const std::string& root, FileSystem& fs) {
  auto data = Folder::Open(root, fs);
  if (!data.ok()) NoSpool(data.message());
  auto dirs = Within(*data);
  if (!dirs.ok()) NoSpool(dirs.message());
  return std::move(dirs).value();
}

std::string JobFileName(int64_t jobId) { return fmt::format("job_{}.job", jobId); }
std::string StartedFileName(int64_t jobId) { return fmt::format("job_{}.started", jobId); }
std::string RanFileName(int64_t jobId) { return fmt::format("job_{}.ran", jobId); }
std::string SubmittedFileName(int64_t jobId) { return fmt::format("job_{}.submitted", jobId); }

rovuduv::Result<int64_t> JobIdFromName(std::string_view name) {
  size_t begin = 0;
  while (begin < name.size() && !(name[begin] >= '0' && name[begin] <= '9')) ++begin;
  size_t end = begin;
  while (end < name.size() && ((name[end] >= '0' && name[end] <= '9') || name[end] == ',')) ++end;
  const std::string_view run = name.substr(begin, end - begin);
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), id);
  if (ec == std::errc::result_out_of_range) {
    return MakeError(fmt::format("cannot parse job id \"{}\": value out of range", run));
  }
  if (run.empty() || ec != std::errc() || ptr != run.data() + run.size()) {
    return MakeError(fmt::format("cannot parse job id \"{}\": invalid syntax", run));
  }
  return id;
}

Status Spool::addJob(const CmdInfo& job) {
  ROVUDUV_TRACE();
  return dirs_.process.Write(JobFileName(job.JobId), ToJson(job), kJobFileMode);
}

rovuduv::Result<std::vector<DirEntry>> Spool::lsJobs(const Folder& folder) {
  ROVUDUV_TRACE();
  auto fail = [](const std::string& cause) {
    return MakeError(fmt::format("cannot read process directory for a list of jobs: {}", cause));
  };
  auto listed = folder.List();
  if (!listed.ok()) return fail(listed.message());
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (const FolderEntry& f : *listed) {
    if (IsTemporaryName(f.name)) continue;
    struct stat st {};
    if (folder.fs().StatAt(folder.fd(), f.name.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // removed by the other thread since the listing
      return fail(SysError("lstat", folder.PathOf(f.name), err).message);
    }
    DirEntry e;
    e.name = f.name;
    e.type = IFTODT(st.st_mode);
    e.isDir = S_ISDIR(st.st_mode);
    e.uid = st.st_uid;
    e.mtime = std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.mtime < b.mtime; });
  return entries;
}

namespace {

// Removes the submitted markers whose job file is gone: a job is removed file first, marker
// second, and a marker whose removal failed (or that an agent stopped before removing) would
// stay for ever. True when none is left.
bool RemoveStrandedMarkers(const Folder& data, const Folder& process) {
  auto listed = data.List();
  if (!listed.ok()) return false;
  bool clean = true;
  for (const FolderEntry& f : *listed) {
    if (!f.name.starts_with("job_") || Extension(f.name) != ".submitted") continue;
    auto id = JobIdFromName(f.name);
    if (!id.ok() || Exists(process, JobFileName(*id))) continue;
    if (!data.Remove(f.name).ok() && Exists(data, f.name)) clean = false;
  }
  return clean;
}

}  // namespace

PeekedJob Spool::peekJob() {
  ROVUDUV_TRACE();
  const Folder& process = dirs_.process;
  for (;;) {
    auto entries = lsJobs(process);
    if (!entries.ok()) return {std::nullopt, entries.error()};
    const DirEntry* entry = FirstWithExtension(*entries, ".job");
    if (entry == nullptr) {
      if (sweepMarkers_) sweepMarkers_ = !RemoveStrandedMarkers(dirs_.data, process);
      return {};
    }

    // An entry the agent cannot have written is never read: set aside, and the queue goes on.
    std::optional<Refusal> refusal = Refuse(entry->type, entry->uid, 1);
    Result<std::string> content = std::string();
    if (!refusal) content = ReadJobFile(process, entry->name, refusal);
    if (refusal) {
      if (Status st = SetAside(process, entry->name, *refusal, "job file"); !st.ok()) {
        return {std::nullopt, st};
      }
      continue;
    }
    if (!content.ok()) {
      return {std::nullopt, MakeError(fmt::format("cannot read job file {}: {}", entry->name,
                                                  content.message()))};
    }
    if (content->empty()) {
      return {std::nullopt, MakeError(fmt::format("job file {} is empty", entry->name))};
    }
    auto cmd = ParseCmdInfo(*content);
    if (!cmd.ok()) {
      auto id = JobIdFromName(entry->name);
      if (!id.ok()) {
        return {Job{*entry, std::nullopt},
                MakeError(fmt::format(
                    "cannot unmarshal file '{}', possibly due to a corruption: {}, also failed to "
                    "retrieve the job Id from file name: {}, and therefore cannot report back to "
                    "kestor control",
                    entry->name, cmd.message(), id.message()))};
      }
      CmdInfo idOnly;
      idOnly.JobId = *id;
      return {Job{*entry, std::move(idOnly)},
              MakeError(fmt::format("cannot unmarhsal file '{}', possibly due to a corruption: {}",
                                    entry->name, cmd.message()))};
    }

    Job job{*entry, std::move(*cmd)};
    const int64_t id = job.cmd->JobId;
    if (submittedMarkerExists(id)) {
      // The result is stored already: the job ended before a restart or a failed removal.
      Status removed = removeJob(id);
      if (!removed.ok()) return {std::nullopt, removed};
      continue;
    }
    if (ranMarkerExists(id)) {
      // The tool ran to its end before a restart; only the result is missing.
      job.ran = true;
      return {std::move(job), Status::Ok()};
    }
    // A marker that cannot be written is the spool's failure, not the job's: the job stays
    // queued, unrecorded, and is taken again at a later call.
    if (Status marked = startedMarker(&job); !marked.ok()) {
      return {std::nullopt,
              MakeError(fmt::format("cannot mark job {} as started: {}", id, marked.message()))};
    }
    return {std::move(job), Status::Ok()};
  }
}

Status Spool::startedMarker(const Job* job) {
  ROVUDUV_TRACE();
  if (job == nullptr || !job->cmd) return Status::Ok();
  return WriteMarker(dirs_.data, StartedFileName(job->cmd->JobId));
}

Status Spool::ranMarker(int64_t jobId) {
  auto moved = MoveMarker(dirs_.data, StartedFileName(jobId), RanFileName(jobId));
  if (!moved.ok()) return moved.error();
  if (!*moved) {
    if (Status st = WriteMarker(dirs_.data, RanFileName(jobId)); !st.ok()) return st;
  }
  // After a power loss too, the tool must not run a second time.
  return dirs_.data.Sync();
}

bool Spool::ranMarkerExists(int64_t jobId) { return Exists(dirs_.data, RanFileName(jobId)); }

Status Spool::removeJob(int64_t jobId, const std::string& jobFile) {
  ROVUDUV_TRACE();
  const std::string marker = SubmittedFileName(jobId);
  // Without its marker the job has no stored result and stays queued; removing the marker
  // says why.
  if (!Exists(dirs_.data, marker)) return dirs_.data.Remove(marker);
  // The job file goes first: while the marker stays, a job file whose removal failed is
  // removed again at the next look, never run a second time.
  Status st = dirs_.process.Remove(jobFile.empty() ? JobFileName(jobId) : jobFile);
  if (!st.ok()) return st;
  st = dirs_.data.Remove(marker);
  // Removed again once the queue is empty.
  if (!st.ok()) sweepMarkers_ = true;
  return st;
}

Status Spool::storeJobResult(const JobResult& result, const FileSpan* log) {
  // Storing the result is the traced submitJobResult step; its marker is traced on its own.
  ROVUDUV_TRACE_AS("submitJobResult");
  // The job has run: from now on a reply carrying it again is a replay. Recorded before the
  // result file appears, since the ping thread may send that at once and meet the replay.
  if (Status recorded = finished_.Add(result.JobId); !recorded.ok()) {
    logging::Kestor().Error.Printf("cannot record job {} as finished: {}\n", result.JobId,
                                   recorded.message());
  }
  const std::string name = ResultFileName(result.JobId);
  const std::string path = dirs_.submit.PathOf(name);
  Status st = log == nullptr
                  ? dirs_.submit.Write(name, ToJson(result, json::Escape::Html), kResultFileMode)
                  : dirs_.submit.WriteWith(name, kResultFileMode, [&](int fd) {
                      return WriteResultJson(fd, result, log, path);
                    });
  if (!st.ok()) return st;
  resultsStored_.fetch_add(1, std::memory_order_release);
  return Status::Ok();
}

Status Spool::submitJobResult(const JobResult& result, const FileSpan* log) {
  if (Status st = storeJobResult(result, log); !st.ok()) return st;
  return submittedMarker(result.JobId);
}

Status Spool::submittedMarker(int64_t jobId) {
  ROVUDUV_TRACE();
  const std::string submitted = SubmittedFileName(jobId);
  bool moved = false;
  for (const std::string& from : {RanFileName(jobId), StartedFileName(jobId)}) {
    auto m = MoveMarker(dirs_.data, from, submitted);
    if (!m.ok()) return m.error();
    if (*m) {
      moved = true;
      break;
    }
  }
  if (!moved) {
    if (Status st = WriteMarker(dirs_.data, submitted); !st.ok()) return st;
  }
  // A started marker left over beside a ran marker is stale now.
  dirs_.data.fs().UnlinkAt(dirs_.data.fd(), StartedFileName(jobId).c_str());
  return dirs_.data.Sync();
}

bool Spool::submittedMarkerExists(int64_t jobId) {
  ROVUDUV_TRACE();
  return Exists(dirs_.data, SubmittedFileName(jobId));
}

bool Spool::resultExists(int64_t jobId) { return Exists(dirs_.submit, ResultFileName(jobId)); }

rovuduv::Result<std::optional<JobResult>> Spool::loadJobResult() {
  auto stored = peekJobResult();
  if (!stored.ok() || !stored->has_value() || !(*stored)->LogFile) return stored;
  JobResult result = std::move(**stored);
  auto log = LoadStoredLog(*result.LogFile);
  if (!log.ok()) return log.error();
  result.Log = std::move(*log);
  result.LogFile.reset();
  return std::optional<JobResult>(std::move(result));
}

rovuduv::Result<std::optional<JobResult>> Spool::peekJobResult() {
  ROVUDUV_TRACE();
  const Folder& submit = dirs_.submit;
  for (;;) {
    auto entries = lsJobs(submit);
    if (!entries.ok()) return entries.error();
    const DirEntry* entry = FirstWithExtension(*entries, ".result");
    if (entry == nullptr) return std::optional<JobResult>();

    if (auto refusal = Refuse(entry->type, entry->uid, 1)) {
      if (Status st = SetAside(submit, entry->name, *refusal, "job result file"); !st.ok()) {
        return st.error();
      }
      continue;
    }
    // The Log stays in the file: reading a result costs the same whatever its log's size.
    bool readFailed = false;
    rovuduv::Result<JobResult> result = ScanResultFile(submit, entry->name, &readFailed);
    if (!result.ok() && readFailed) {
      // Often passing (no descriptor or memory left, an interrupted or failed read): the
      // file stays and is tried again at the next ping, until it failed kMaxReadTries times
      // in a row.
      unreadableTries_ = unreadableName_ == entry->name ? unreadableTries_ + 1 : 1;
      unreadableName_ = entry->name;
      if (unreadableTries_ < kMaxReadTries) {
        return MakeError(
            fmt::format("cannot read job result file {}: {}", entry->name, result.message()));
      }
    }
    unreadableName_.clear();
    unreadableTries_ = 0;
    if (result.ok()) return std::optional<JobResult>(std::move(*result));

    // Left in place, this file would stay the oldest result and fail every later ping.
    const std::string aside = entry->name + std::string(kSetAsideSuffix);
    if (!submit.Rename(entry->name, aside).ok()) {
      return MakeError(
          fmt::format("cannot read job result file {}: {}", entry->name, result.message()));
    }
    logging::Kestor().Error.Printf("cannot read job result file {}, set aside as {}: {}",
                                   entry->name, aside, result.message());
  }
}

Status Spool::removeJobResult(const JobResult& result) {
  ROVUDUV_TRACE();
  return dirs_.submit.Remove(ResultFileName(result.JobId));
}

Status Spool::refuseResult(const JobResult& result) {
  const std::string name = ResultFileName(result.JobId);
  return dirs_.submit.Rename(name, name + std::string(kRefusedSuffix));
}

}  // namespace rovuduv::jobs
