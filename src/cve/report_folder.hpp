#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.hpp"
#include "base/folder.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace rovuduv::cve {

// The largest report that goes up. A larger one is set aside unread: a sparse file costs its
// writer nothing, and the agent would hold it and its Base64 text in memory.
inline constexpr size_t kMaxReportSize = size_t{64} << 20;

// A report that has not changed for this long is taken as written whole.
inline constexpr std::chrono::seconds kSettleAge{2};

// True for the names of report files: ending in ".json", letter case distinguished.
bool IsReportName(std::string_view name);

// What one look at a report saw: which file it was and how far it had been written.
struct Look {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  static Look Of(const struct stat& st);
  bool SameFile(const Look& other) const { return dev == other.dev && ino == other.ino; }
  // The same file with the same size and last change.
  bool operator==(const Look& other) const;
  // Its last change lies at least kSettleAge before `now`.
  bool Settled(std::chrono::system_clock::time_point now) const;
};

// One report as a listing found it.
struct Listed {
  std::string name;
  Look look;
};

// A report opened for reading, or why it was not.
struct Opening {
  UniqueFd fd;        // valid when the report was taken
  struct stat st {};  // its status when taken; that of the refused entry when refused
  Status status;      // why it was not taken
  // Not taken for what it is (a link, not a regular file, a stranger's file, hard-linked,
  // too large): trying again is of no use until it changes.
  bool refused = false;
};

// What a removal after an upload found under the report's name.
enum class Removal {
  kRemoved,   // the file that was read, unchanged: removed
  kChanged,   // the same file, written to since it was read: kept
  kReplaced,  // another file took the name: kept
  kGone,      // nothing under the name any more (renamed or removed by its writer)
  kFailed,    // the removal itself failed
};

// The CVE folder. Other programs write there, and it may belong to an unprivileged user, so
// everything in it is handled as hostile input: the folder is opened once and reached through
// its descriptor, a report is opened without following a link or waiting on a FIFO, and only
// a regular file with one link, owned by root, by the agent's user or by the folder's owner
// and at most kMaxReportSize bytes long is read. A report is removed only when the name
// still holds the very file that was read, unchanged.
//
// Threading: List runs on the polling thread, OpenReport, ReadReport and RemoveIfUnchanged
// on the upload thread; the folder they reach is guarded.
class ReportFolder {
 public:
  explicit ReportFolder(std::string path, FileSystem& fs = RealFileSystem());

  // Opens the folder, which must exist ("open <path>: <cause>"). The reports it holds are
  // not looked at.
  Status Open();

  // The reports in the folder in name order: entries that are not folders and have a report
  // name. A folder that was removed since it was opened is opened again by its path, so one
  // made anew is watched; while there is none, the error is "open <path>: <cause>".
  Result<std::vector<Listed>> List();

  // Opens report `name` for reading.
  Opening OpenReport(std::string_view name) const;
  // Reads an opened report whole. None when it changed while it was read (grew, shrank or
  // was written to): it is not whole, so it must not go up.
  Result<std::optional<std::string>> ReadReport(const Opening& report, std::string_view name) const;
  // Removes `name` if it still holds the file `read`, unchanged.
  Removal RemoveIfUnchanged(std::string_view name, const Look& read) const;

  // True when the opened folder is writable by every user and has no sticky bit.
  bool OpenToAll() const;

  const std::string& path() const { return path_; }
  // `path()/name`, for messages.
  std::string PathOf(std::string_view name) const;

 private:
  std::optional<Folder> current() const;

  const std::string path_;
  FileSystem& fs_;
  mutable std::mutex mu_;
  std::optional<Folder> folder_;  // guarded by mu_: none before Open
  uid_t folderOwner_ = 0;         // guarded by mu_
};

}  // namespace rovuduv::cve
