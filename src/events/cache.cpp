/*
 * Keeps posts as files in one folder and lists them back in name order, reaching each through a
 * folder descriptor held across calls. Save asks for the folder's name anew, while the other file
 * operations go on with the name last used. The limits rest on counters: List takes a census, Save
 * adds to it and Remove takes from it, so before the first List only files saved by this object
 * count. The mutex guards the counters and the held folder; listing, reading and writing files run
 * outside it.
 */
#include "events/cache.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"

namespace rovuduv::events {
namespace {

bool SetAsideName(std::string_view name) {
  return name.ends_with(kRefusedSuffix) || name.ends_with(kForeignSuffix) ||
         name.ends_with(kOddSuffix);
}

}  // namespace

EventCache::EventCache(std::function<std::string()> dir, Clock& clock, FileSystem& fs,
                       CacheLimits limits)
    : dir_(std::move(dir)), clock_(clock), fs_(fs), limits_(limits) {}

Status EventCache::Start() {
  auto folder = At(dir_());
  if (!folder.ok()) return folder.error();
  return Status::Ok();
}

std::string EventCache::path() {
  std::lock_guard lock(mu_);
  return path_;
}

Result<Folder> EventCache::At(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  if (folder_ && path == folder_->path()) {
    // Still the folder that the name leads to, and not removed meanwhile.
    struct stat held, named;
    // A removed folder keeps working through its descriptor, so the link count is checked;
    // comparing device and inode finds one that was renamed or replaced at the same path.
    if (fs_.Fstat(folder_->fd(), &held) == 0 && held.st_nlink > 0 &&
        fs_.StatAt(AT_FDCWD, path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return *folder_;
    }
  }
  auto opened = Folder::Open(path, fs_);
  if (!opened.ok()) {
    folder_.reset();
    return opened.error();
  }
  folder_ = *opened;
  return opened;
}

Result<Folder> EventCache::Held() {
  std::string path;
  {
    // The lock ends with this block because At takes the same mutex, which cannot be locked twice
    // by one thread.
    std::lock_guard lock(mu_);
    path = path_;
  }
  if (path.empty()) path = dir_();
  return At(path);
}

Status EventCache::CheckSpace(const Folder& folder, size_t size) {
  struct statvfs sv;
  if (fs_.Fstatvfs(folder.fd(), &sv) != 0) {
    return MakeError(fmt::format("statfs {}: {}", folder.path(), ErrnoText(errno)));
  }
  const uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  const uint64_t total = static_cast<uint64_t>(sv.f_blocks) * unit;
  const uint64_t avail = static_cast<uint64_t>(sv.f_bavail) * unit;
  // With the defaults, a file system of 1,000,000,000 bytes keeps 50,000,000 free (5 percent),
  // while a much larger one keeps 64 MiB. Dividing first keeps the product from overflowing.
  const uint64_t reserve = std::min(limits_.reserveBytes, total / 100 * limits_.reservePercent);
  // The first test must come first: the values are unsigned, and avail - reserve would wrap to a
  // huge number.
  if (avail < reserve || avail - reserve < size) {
    return MakeError(
        fmt::format("cache full: {} bytes must stay free on its file system", reserve));
  }
  return Status::Ok();
}

Result<std::string> EventCache::Save(std::string_view body) {
  auto folder = At(dir_());
  if (!folder.ok()) return folder.error();
  {
    std::lock_guard lock(mu_);
    // Saves still being written count too, so that two threads cannot both take the last place:
    // with 9998 listed, 1 added and 1 pending, the next one would make 10001 and is refused.
    if (files_ + addedFiles_ + pendingFiles_ + 1 > limits_.maxFiles) {
      return MakeError(fmt::format("cache full: at most {} files", limits_.maxFiles));
    }
    if (bytes_ + addedBytes_ + pendingBytes_ + body.size() > limits_.maxBytes) {
      return MakeError(fmt::format("cache full: at most {} bytes", limits_.maxBytes));
    }
    ++pendingFiles_;
    pendingBytes_ += body.size();
  }
  // Wrapped in a lambda so that a failed space check and a failed write both reach the lines
  // below, which give the pending share back.
  Result<std::string> saved = [&]() -> Result<std::string> {
    if (Status space = CheckSpace(*folder, body.size()); !space.ok()) return space.error();
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count();
    return folder->WriteNew([nanos](int attempt) { return fmt::format("{}.ev", nanos + attempt); },
                            body, 0644);
  }();
  std::lock_guard lock(mu_);
  --pendingFiles_;
  pendingBytes_ -= body.size();
  if (saved.ok()) {
    ++addedFiles_;
    addedBytes_ += body.size();
  }
  return saved;
}

Result<std::vector<EventCache::Entry>> EventCache::List() {
  auto folder = Held();
  if (!folder.ok()) return folder.error();
  uint64_t addedFiles, addedBytes;
  {
    // Taken before the scan, and only this much is subtracted after it. A save that ends during
    // the scan stays in the added count, so it may be counted twice until the next List, but is
    // not missed.
    std::lock_guard lock(mu_);
    addedFiles = addedFiles_;
    addedBytes = addedBytes_;
  }
  auto listed = folder->List();
  if (!listed.ok()) return listed.error();
  std::vector<Entry> out;
  uint64_t files = 0, bytes = 0;
  for (FolderEntry& e : *listed) {
    auto st = folder->Stat(e.name);
    if (!st.ok()) continue;  // gone meanwhile
    if (S_ISDIR(st->st_mode)) continue;
    // Temporary and set-aside files count towards the limits although they are not returned, since
    // they take up room as well.
    ++files;
    if (S_ISREG(st->st_mode)) bytes += static_cast<uint64_t>(st->st_size);
    if (IsTemporaryName(e.name) || SetAsideName(e.name)) continue;
    out.push_back({std::move(e.name), *st});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::lock_guard lock(mu_);
  files_ = files;
  bytes_ = bytes;
  addedFiles_ -= addedFiles;
  addedBytes_ -= addedBytes;
  return out;
}

Result<std::string> EventCache::Read(const std::string& name) {
  auto folder = Held();
  if (!folder.ok()) return folder.error();
  return folder->ReadOwn(name, limits_.maxFileSize);
}

Status EventCache::Remove(const Entry& entry) {
  auto folder = Held();
  if (!folder.ok()) return folder.error();
  if (Status st = folder->Remove(entry.name); !st.ok()) return st;
  std::lock_guard lock(mu_);
  files_ -= std::min<uint64_t>(files_, 1);
  bytes_ -= std::min<uint64_t>(bytes_, static_cast<uint64_t>(entry.st.st_size));
  return Status::Ok();
}

// The counters stay as they are, because the renamed file is still in the folder.
Status EventCache::SetAside(const std::string& name, std::string_view suffix) {
  auto folder = Held();
  if (!folder.ok()) return folder.error();
  const std::string to = name + std::string(suffix);
  // Never over another entry.
  if (folder->fs().RenameAt(folder->fd(), name.c_str(), folder->fd(), to.c_str(),
                            RENAME_NOREPLACE) != 0) {
    return MakeError(fmt::format("rename {} {}: {}", folder->PathOf(name), folder->PathOf(to),
                                 ErrnoText(errno)));
  }
  return Status::Ok();
}

}  // namespace rovuduv::events
