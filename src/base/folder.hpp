#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace rovuduv {

// A folder of the agent's own, opened once and then reached only through its descriptor: a
// folder renamed, replaced or linked elsewhere after the opening cannot redirect a single
// read, write, rename or removal. Names given to its operations are plain entry names (no
// "/"); paths appear only in messages, which have the form "<op> <path>: <cause>".
//
// Copies share the one descriptor. Every operation is a system call relative to it, so a
// Folder may be used from several threads at once.
class Folder {
 public:
  // Opens `path` as a folder without following a final symbolic link. Errors:
  // "open <path>: <system text>" (a link is refused with "too many levels of symbolic links"
  // or "not a directory").
  static Result<Folder> Open(const std::string& path, FileSystem& fs = RealFileSystem());
  // Opens the subfolder `name` the same way; with `create`, makes it (mode `mode`, reduced
  // by the file-creation mask) when it is missing.
  Result<Folder> OpenSub(std::string_view name, bool create = false, mode_t mode = 0700) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }
  FileSystem& fs() const { return *fs_; }
  // `path()/name`, for messages.
  std::string PathOf(std::string_view name) const;

  // Writes `name` whole before it appears: a temporary entry (".tmp-" prefix, which
  // IsTemporaryName knows), the content, fsync, a rename over `name`, fsync of the folder.
  // `mode` is reduced by the file-creation mask. On failure nothing new is left behind.
  Status Write(std::string_view name, std::string_view data, mode_t mode) const;
  // The same with the content written by `fill` into the temporary file's descriptor.
  Status WriteWith(std::string_view name, mode_t mode,
                   const std::function<Status(int fd)>& fill) const;
  // The same, but a name that exists is never replaced: `nameAt(0)`, `nameAt(1)`, ... are
  // tried in turn until one is free; returns the name taken.
  Result<std::string> WriteNew(const std::function<std::string(int attempt)>& nameAt,
                               std::string_view data, mode_t mode) const;

  // Opens `name` with `flags` (and `mode` when they create) without following a link or
  // waiting on a FIFO, and reads its status into `st`. A file replaced by a rename between
  // the opening and the status (no link left, as when a writer puts a newer copy in place) is
  // let go and the name opened again, a few times; `st->st_nlink` is 0 only for a name that
  // kept being replaced. Errors: "open <path>: <system text>", "stat <path>: <system text>",
  // with `*err`, when given, set to the system's error number.
  Result<UniqueFd> OpenLatest(std::string_view name, int flags, mode_t mode, struct stat* st,
                              int* err = nullptr) const;
  // Opens `name` for reading as a file that one of `owners` made: a link is not followed, a
  // FIFO or device is not waited on, and only a regular file with one link whose owner is in
  // `owners` is taken. `st`, when given, receives its status, also when the file was opened
  // and then refused for what it is. Errors:
  // "open <path>: <system text>", "open <path>: not a regular file",
  // "open <path>: owned by uid N", "open <path>: has N links".
  Result<UniqueFd> OpenRegular(std::string_view name, std::span<const uid_t> owners,
                               struct stat* st = nullptr) const;
  // OpenRegular for a file of the agent's own: owned by the process's effective user.
  Result<UniqueFd> OpenOwn(std::string_view name, struct stat* st = nullptr) const;
  // Opens `name` for reading and appending as a file of the agent's own, creating it with
  // `mode` (reduced by the file-creation mask) when missing: a link is neither followed nor
  // created through, and anything OpenOwn refuses is refused with the same errors.
  Result<UniqueFd> AppendOwn(std::string_view name, mode_t mode, struct stat* st = nullptr) const;
  // Reads such a file whole; one larger than `limit` bytes is refused
  // ("read <path>: larger than N bytes").
  Result<std::string> ReadOwn(std::string_view name, size_t limit) const;

  // The status of `name` itself (a link is described, not followed).
  Result<struct stat> Stat(std::string_view name) const;
  // The status of this folder, through its descriptor ("stat <path>: <cause>").
  Result<struct stat> StatSelf() const;
  // The target of the symbolic link `name` ("readlink <path>: <cause>").
  Result<std::string> ReadLink(std::string_view name) const;
  // Removes the file `name` ("remove <path>: <cause>").
  Status Remove(std::string_view name) const;
  // Renames `from` to `to` within this folder, replacing `to`
  // ("rename <from path> <to path>: <cause>").
  Status Rename(std::string_view from, std::string_view to) const;
  // Every entry but "." and ".." with its type, in the file system's order
  // ("open <path>: <cause>" when the listing fails).
  Result<std::vector<FolderEntry>> List() const;
  // Makes the folder's entries durable ("sync <path>: <cause>").
  Status Sync() const;
  // Removes the temporary files of interrupted writes; returns how many went. Only safe
  // while nothing writes here.
  size_t RemoveLeftovers() const;

 private:
  Folder(std::string path, UniqueFd fd, FileSystem& fs);
  // Opens `name` with `flags` (and `mode` when they create), without following a link or
  // waiting on a FIFO, and takes it only as a regular file with one link owned by one of
  // `owners`.
  Result<UniqueFd> openChecked(std::string_view name, int flags, mode_t mode,
                               std::span<const uid_t> owners, struct stat* st) const;

  std::string path_;
  std::shared_ptr<const UniqueFd> fd_;
  FileSystem* fs_;
};

}  // namespace rovuduv
