#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/file_system.hpp"
#include "base/folder.hpp"
#include "base/result.hpp"
#include "diag/prune.hpp"

namespace rovuduv::diag {

// How a rotator rotates and prunes. The defaults are the agent's settings.
struct RotatorSettings {
  int64_t MaxLines = 1000000;  // rotate after this many writes; 0 or less: no line limit
  int64_t MaxSize = 16777216;  // rotate once the file holds this many bytes; 0 or less: none
  bool Daily = false;          // rotate when the day of the month changes
  int64_t MaxDays = 7;         // rotated files older than this many days are deleted
  bool Rotate = true;          // whether a write may rotate the file
  mode_t Perm = 0660;          // mode of a new active file, less the file-creation mask
  Clock* clock = nullptr;      // local date of rotated names and age of pruned files; real clock
  // The calls on the log's folder and file (tests meet a full disk or a folder that refuses
  // renames through it); null: the real file system.
  FileSystem* fs = nullptr;
  // The pruning walk, run on a thread of its own after rotations; deleteOldFiles when empty.
  std::function<void(const PruneJob&)> prune;
};

// A byte sink that appends to one active file and moves it to a dated, numbered name beside it
// once it has taken MaxLines writes or holds MaxSize bytes; after each rotation, a thread of its
// own deletes rotated files older than MaxDays. A rotation while a walk runs gets a walk of its
// own, which begins when that one ends (rotations during one walk share the next, so threads do
// not pile up while the file cannot be moved away). Write may be called from any thread. The
// agent never closes its rotator; destroying one waits for its pruning thread.
//
// The log's folder may lie in a folder a local user can write to, so the folder is opened once
// and everything is done relative to it: the active file is opened, renamed and counted only
// as a regular file of the agent's own with one link, never through a link, and a name is
// never rotated onto one that exists.
class FileRotator {
 public:
  ~FileRotator();
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes the bytes to the active file, rotating first when a limit was reached. Returns the
  // number of bytes written or the file's error; a failed rotation is reported on standard
  // error and the bytes go into the current file, if there is one.
  Result<size_t> Write(std::string_view bytes);

  const std::string& Filename() const { return Filename_; }
  // The counters of the active file, for tests.
  int64_t lineCount() const { return maxLinesCurLines_.load(); }
  int64_t byteCount() const { return maxSizeCurSize_.load(); }
  // Blocks until every pruning walk started so far has ended (tests, destruction).
  void WaitForPruning();

 private:
  struct PruneState;
  FileRotator(std::string filename, RotatorSettings settings);
  friend Result<std::unique_ptr<FileRotator>> newLogFileRotator(std::string_view path,
                                                                RotatorSettings settings);

  Status startRotater();
  Status initFd();
  Result<int64_t> lines() const;
  bool needRotate() const;
  Status doRotate();
  // True when the active name holds a regular file of the agent's own: one it may move away.
  bool activeIsOwn() const;
  void startPruning();

  // Fixed at creation: read by pruning threads without the lock.
  const std::string Filename_;
  const RotatorSettings s_;
  std::string fileNameOnly_;
  std::string suffix_;
  std::string name_;              // the active file's name within its folder
  std::string nameOnly_;          // name_ without its suffix
  std::optional<Folder> folder_;  // the active file's folder, opened at creation
  Clock* const clock_;

  std::mutex mu_;  // guards the active file, and the counters while they change
  int fd_ = -1;    // the active file; -1 before the first opening or after a failed one
  std::atomic<int64_t> maxLinesCurLines_{0};  // read without the lock by needRotate
  std::atomic<int64_t> maxSizeCurSize_{0};
  std::atomic<int> dailyOpenDate_{0};
  std::shared_ptr<PruneState> pruning_;
};

// Makes a rotator for `path` (cleaned) and rotates at once: an existing file there is moved to
// its rotated name and a fresh one is begun. The folder of `path` must exist; it is opened
// without following a final link ("open <folder>: <cause>"). Any failure of that first
// rotation is returned.
Result<std::unique_ptr<FileRotator>> newLogFileRotator(std::string_view path,
                                                       RotatorSettings settings = {});

// Messages of the rotator, as printed on standard error.
inline constexpr std::string_view kRotateFailed =
    "FileRotator.Write: rotate failed: {}, path: {}\n";
inline constexpr std::string_view kNoFreeNumber =
    "FileRotator.doRotate: cannot find free file name number to rename {}\n";
inline constexpr std::string_view kRenameFailed = "FileRotator.doRotate: rename failed: {}\n";
inline constexpr std::string_view kRestartFailed =
    "FileRotator.doRotate: restart rotator failed: {}\n";
inline constexpr std::string_view kStatFailed = "FileRotator.initFd: get stat err: {}\n";
inline constexpr std::string_view kNoFileInfo =
    "FileRotator.deleteOldFiles: unable to get file info: {}, path: {}\n";

}  // namespace rovuduv::diag
