#include "diag/file_rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "diag/prune.hpp"
#include "logging/sink.hpp"

namespace rovuduv::diag {

// The pruning thread, if one runs; shared with it, so it outlives the rotator if need be.
struct FileRotator::PruneState {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;          // guarded by mu
  std::optional<PruneJob> next;  // guarded by mu: the walk asked for while one ran
};

namespace {

constexpr size_t kCountBlock = 32768;
constexpr int kLastNumber = 9999;

// No doubled separators, no "." or ".." elements that can be resolved, no trailing separator.
std::string CleanPath(std::string_view path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

RotatorSettings WithDefaults(RotatorSettings s) {
  if (s.clock == nullptr) s.clock = &RealClock();
  if (s.fs == nullptr) s.fs = &RealFileSystem();
  if (!s.prune) s.prune = deleteOldFiles;
  return s;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ToStandardError(const std::string& text) {
  logging::CurrentSink().Write(logging::Stream::Err, text);
}

}  // namespace

FileRotator::FileRotator(std::string filename, RotatorSettings settings)
    : Filename_(std::move(filename)),
      s_(WithDefaults(std::move(settings))),
      clock_(s_.clock),
      pruning_(std::make_shared<PruneState>()) {
  // The extension runs from the last "." of the last path element; a name without one keeps
  // its whole path as the base and gets ".log" on its rotated names.
  const size_t slash = Filename_.rfind('/');
  const size_t dot = Filename_.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    suffix_ = Filename_.substr(dot);
    fileNameOnly_ = Filename_.substr(0, dot);
  } else {
    suffix_ = ".log";
    fileNameOnly_ = Filename_;
  }
  name_ = LastElement(Filename_);
  nameOnly_ = LastElement(fileNameOnly_);
}

FileRotator::~FileRotator() {
  WaitForPruning();
  if (fd_ >= 0) s_.fs->Close(fd_);
}

void FileRotator::WaitForPruning() {
  std::unique_lock lock(pruning_->mu);
  pruning_->done.wait(lock, [&] { return !pruning_->running; });
}

Result<std::unique_ptr<FileRotator>> newLogFileRotator(std::string_view path,
                                                       RotatorSettings settings) {
  std::unique_ptr<FileRotator> r(new FileRotator(CleanPath(path), std::move(settings)));
  auto folder = Folder::Open(FolderOf(r->Filename_), *r->s_.fs);
  if (!folder.ok()) return folder.error();
  r->folder_ = std::move(folder).value();
  // No writer exists yet; the lock only keeps the rule that the active file changes under it.
  std::lock_guard lock(r->mu_);
  if (Status s = r->doRotate(); !s.ok()) return s.error();
  return r;
}

Status FileRotator::startRotater() {
  auto fd = folder_->AppendOwn(name_, s_.Perm);
  if (!fd.ok()) return fd.error();
  fd_ = fd->release();
  return initFd();
}

Status FileRotator::initFd() {
  struct stat st;
  if (s_.fs->Fstat(fd_, &st) != 0) {
    return MakeError(fmt::format(fmt::runtime(kStatFailed),
                                 fmt::format("fstat {}: {}", Filename_, ErrnoText(errno))));
  }
  maxSizeCurSize_.store(st.st_size);
  dailyOpenDate_.store(LocalTime(clock_->Now()).tm_mday);
  maxLinesCurLines_.store(0);
  if (st.st_size > 0) {
    auto counted = lines();
    if (!counted.ok()) return counted.error();
    maxLinesCurLines_.store(*counted);
  }
  return Status::Ok();
}

Result<int64_t> FileRotator::lines() const {
  // Counted through the active file's own descriptor: the name is not opened a second time.
  std::unique_ptr<char[]> block(new char[kCountBlock]);
  int64_t count = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, block.get(), kCountBlock, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count so far goes nowhere: a failed count leaves the line counter at 0.
      return MakeError(fmt::format("read {}: {}", Filename_, ErrnoText(errno)));
    }
    for (ssize_t i = 0; i < n; ++i) count += block[i] == '\n';
    at += n;
  }
  return count;
}

bool FileRotator::needRotate() const {
  if (s_.MaxLines > 0 && maxLinesCurLines_.load(std::memory_order_relaxed) >= s_.MaxLines)
    return true;
  if (s_.MaxSize > 0 && maxSizeCurSize_.load(std::memory_order_relaxed) >= s_.MaxSize) return true;
  return s_.Daily &&
         LocalTime(clock_->Now()).tm_mday != dailyOpenDate_.load(std::memory_order_relaxed);
}

bool FileRotator::activeIsOwn() const {
  auto st = folder_->Stat(name_);
  return st.ok() && S_ISREG(st->st_mode) && st->st_uid == ::geteuid() && st->st_nlink == 1;
}

Status FileRotator::doRotate() {
  const std::tm today = LocalTime(clock_->Now());
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  std::string name;
  bool free = false;
  if (s_.MaxLines > 0 || s_.MaxSize > 0) {
    for (int n = 1; n <= kLastNumber && !free; ++n) {
      name = fmt::format("{}.{}.{:04}{}", nameOnly_, date, n, suffix_);
      free = !folder_->Stat(name).ok();
    }
  } else {
    name = fmt::format("{}.{}{}", nameOnly_, date, suffix_);
    free = !folder_->Stat(name).ok();
  }
  if (!free) return MakeError(fmt::format(fmt::runtime(kNoFreeNumber), Filename_));

  if (fd_ >= 0) {
    s_.fs->Close(fd_);
    fd_ = -1;
  }
  // Only the agent's own log is moved: anything else under its name is left where it is, and
  // the reopening below refuses it. A missing active file (the first start) is no failure; any
  // other failed rename is reported after the file has been reopened under its old name, so
  // writing goes on. A name taken since the search is not replaced.
  Status renamed;
  if (activeIsOwn() && s_.fs->RenameAt(folder_->fd(), name_.c_str(), folder_->fd(), name.c_str(),
                                       RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      renamed = MakeError(fmt::format(
          fmt::runtime(kRenameFailed),
          fmt::format("rename {} {}: {}", Filename_, folder_->PathOf(name), ErrnoText(err))));
    }
  }
  const Status started = startRotater();
  startPruning();
  if (!started.ok()) return MakeError(fmt::format(fmt::runtime(kRestartFailed), started.message()));
  return renamed;
}

void FileRotator::startPruning() {
  PruneJob job{Filename_, fileNameOnly_, suffix_, s_.MaxDays, 0, folder_};
  job.nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  std::shared_ptr<PruneState> state = pruning_;
  {
    std::lock_guard lock(state->mu);
    if (state->running) {
      // The walk under way may have passed the file just rotated: another walk follows it.
      state->next = std::move(job);
      return;
    }
    state->running = true;
  }
  try {
    std::thread([state, prune = s_.prune, job = std::move(job)]() mutable {
      for (;;) {
        prune(job);
        std::lock_guard lock(state->mu);
        if (!state->next) {
          state->running = false;
          state->done.notify_all();
          return;
        }
        job = std::move(*state->next);
        state->next.reset();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: this rotation prunes nothing; the next one tries again.
    std::lock_guard lock(state->mu);
    state->running = false;
    state->done.notify_all();
  }
}

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (s_.Rotate && needRotate()) {
    std::lock_guard lock(mu_);
    if (needRotate()) {
      if (Status s = doRotate(); !s.ok()) {
        ToStandardError(fmt::format(fmt::runtime(kRotateFailed), s.message(), Filename_));
      }
    }
  }
  std::lock_guard lock(mu_);
  if (fd_ < 0) return MakeError(fmt::format("write {}: file already closed", Filename_));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = s_.fs->Write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) return MakeError(fmt::format("write {}: {}", Filename_, ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
  maxLinesCurLines_.fetch_add(1, std::memory_order_relaxed);
  maxSizeCurSize_.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
  return done;
}

}  // namespace rovuduv::diag
