#include "jobs/spool.hpp"
#include "base/errno_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "logging/logger.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::jobs {
namespace {

constexpr mode_t kJobFileMode = 0600;
// Result files carry the tool's log of the job, so only the agent's own user may read them.
constexpr mode_t kResultFileMode = 0600;
constexpr mode_t kMarkerMode = 0777;

std::string SysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

// The part of a name from its last "." on, or empty text.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

const DirEntry* FirstWithExtension(const std::vector<DirEntry>& entries, std::string_view ext) {
  for (const auto& e : entries) {
    if (!e.isDir && Extension(e.name) == ext) return &e;
  }
  return nullptr;
}

// Makes an empty marker file afresh. A marker that exists is removed first and a new one
// created exclusively, so that nothing is ever truncated through a symbolic or hard link
// put in its place.
Status WriteMarker(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return MakeError(SysError("remove", path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMarkerMode);
  if (fd < 0) return MakeError(SysError("open", path, errno));
  ::close(fd);
  return Status::Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return MakeError(SysError("remove", path, errno));
  return Status::Ok();
}

}  // namespace

SpoolDirs SpoolDirs::Default() {
  return SpoolDirs{[] { return settings::processDir(); }, [] { return settings::submitDir(); },
                   [] { return settings::dataDir(); }};
}

SpoolDirs SpoolDirs::Under(const std::string& root) {
  return SpoolDirs{[root] { return settings::JoinPath(root, "process"); },
                   [root] { return settings::JoinPath(root, "submit"); }, [root] { return root; }};
}

std::string JobFileName(int64_t jobId) { return fmt::format("job_{}.job", jobId); }
std::string StartedFileName(int64_t jobId) { return fmt::format("job_{}.started", jobId); }
std::string SubmittedFileName(int64_t jobId) { return fmt::format("job_{}.submitted", jobId); }
std::string ResultFileName(int64_t jobId) { return fmt::format("job_{}.result", jobId); }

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
  const std::string path = settings::JoinPath(dirs_.process(), JobFileName(job.JobId));
  return WriteFileAtomic(path, ToJson(job), kJobFileMode);
}

rovuduv::Result<std::vector<DirEntry>> Spool::lsJobs(const std::string& dirname) {
  ROVUDUV_TRACE();
  auto fail = [](const std::string& cause) {
    return MakeError(fmt::format("cannot read process directory for a list of jobs: {}", cause));
  };
  DIR* dir = ::opendir(dirname.c_str());
  if (dir == nullptr) return fail(SysError("open", dirname, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return fail(SysError("readdirent", dirname, err));
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT) continue;  // removed by the other thread since the listing
      ::closedir(dir);
      return fail(SysError("lstat", settings::JoinPath(dirname, name), err));
    }
    DirEntry e;
    e.name = std::string(name);
    e.isDir = S_ISDIR(st.st_mode);
    e.mtime = std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.mtime < b.mtime; });
  return entries;
}

PeekedJob Spool::peekJob() {
  ROVUDUV_TRACE();
  for (;;) {
    auto entries = lsJobs(dirs_.process());
    if (!entries.ok()) return {std::nullopt, entries.error()};
    const DirEntry* entry = FirstWithExtension(*entries, ".job");
    if (entry == nullptr) return {};

    const std::string path = settings::JoinPath(dirs_.process(), entry->name);
    auto content = ReadOwnFile(path);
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
    Status marked = startedMarker(&job);
    return {std::move(job), marked};
  }
}

Status Spool::startedMarker(const Job* job) {
  ROVUDUV_TRACE();
  if (job == nullptr || !job->cmd) return Status::Ok();
  return WriteMarker(settings::JoinPath(dirs_.data(), StartedFileName(job->cmd->JobId)));
}

Status Spool::removeJob(int64_t jobId, const std::string& jobFile) {
  ROVUDUV_TRACE();
  Status st = Remove(settings::JoinPath(dirs_.data(), SubmittedFileName(jobId)));
  if (!st.ok()) return st;
  return Remove(
      settings::JoinPath(dirs_.process(), jobFile.empty() ? JobFileName(jobId) : jobFile));
}

Status Spool::submitJobResult(const JobResult& result, const FileSpan* log) {
  ROVUDUV_TRACE();
  // The job has run: from now on a reply carrying it again is a replay. Recorded before the
  // result file appears, since the ping thread may send that at once and meet the replay.
  if (Status recorded = finished_.Add(result.JobId); !recorded.ok()) {
    logging::Kestor().Error.Printf("cannot record job {} as finished: {}\n", result.JobId,
                                   recorded.message());
  }
  const std::string path = settings::JoinPath(dirs_.submit(), ResultFileName(result.JobId));
  Status st = log == nullptr
                  ? WriteFileAtomic(path, ToJson(result, json::Escape::Html), kResultFileMode)
                  : WriteFileAtomicWith(path, kResultFileMode, [&](int fd) {
                      return WriteResultJson(fd, result, log, path);
                    });
  if (!st.ok()) return st;
  resultsStored_.fetch_add(1, std::memory_order_release);
  return submittedMarker(result.JobId);
}

Status Spool::submittedMarker(int64_t jobId) {
  ROVUDUV_TRACE();
  Status st = WriteMarker(settings::JoinPath(dirs_.data(), SubmittedFileName(jobId)));
  if (!st.ok()) return st;
  ::unlink(settings::JoinPath(dirs_.data(), StartedFileName(jobId)).c_str());
  return Status::Ok();
}

bool Spool::submittedMarkerExists(int64_t jobId) {
  ROVUDUV_TRACE();
  struct stat st {};
  return ::stat(settings::JoinPath(dirs_.data(), SubmittedFileName(jobId)).c_str(), &st) == 0;
}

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
  for (;;) {
    const std::string dir = dirs_.submit();
    auto entries = lsJobs(dir);
    if (!entries.ok()) return entries.error();
    const DirEntry* entry = FirstWithExtension(*entries, ".result");
    if (entry == nullptr) return std::optional<JobResult>();

    const std::string path = settings::JoinPath(dir, entry->name);
    // The Log stays in the file: reading a result costs the same whatever its log's size.
    bool readFailed = false;
    rovuduv::Result<JobResult> result = ScanResultFile(path, &readFailed);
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
    if (::rename(path.c_str(), settings::JoinPath(dir, aside).c_str()) != 0) {
      return MakeError(
          fmt::format("cannot read job result file {}: {}", entry->name, result.message()));
    }
    logging::Kestor().Error.Printf("cannot read job result file {}, set aside as {}: {}",
                                   entry->name, aside, result.message());
  }
}

Status Spool::removeJobResult(const JobResult& result) {
  ROVUDUV_TRACE();
  return Remove(settings::JoinPath(dirs_.submit(), ResultFileName(result.JobId)));
}

Status Spool::refuseResult(const JobResult& result) {
  const std::string dir = dirs_.submit();
  const std::string name = ResultFileName(result.JobId);
  const std::string from = settings::JoinPath(dir, name);
  const std::string to = settings::JoinPath(dir, name + std::string(kRefusedSuffix));
  if (::rename(from.c_str(), to.c_str()) != 0) return MakeError(SysError("rename", from, errno));
  return Status::Ok();
}

}  // namespace rovuduv::jobs
