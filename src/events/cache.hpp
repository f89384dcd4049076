#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_system.hpp"
#include "base/folder.hpp"
#include "base/result.hpp"

namespace rovuduv::events {

// How much of its file system the cache may take.
struct CacheLimits {
  size_t maxFiles = 10000;
  uint64_t maxBytes = uint64_t{256} << 20;
  // A post is not cached when it would leave less free on the file system than the smaller
  // of these two: the job spool and the rest of the host keep that much.
  uint64_t reserveBytes = uint64_t{64} << 20;
  unsigned reservePercent = 5;
  // Largest cache file read back; the port never stores a larger one.
  size_t maxFileSize = size_t{16} << 20;
};

// Names given to cache entries that are kept but never sent again.
inline constexpr std::string_view kRefusedSuffix = ".refused";  // Thalon kept refusing it
inline constexpr std::string_view kForeignSuffix = ".foreign";  // owned by another user
inline constexpr std::string_view kOddSuffix = ".bad";          // not a plain file of ours

// The event cache folder: one file per post that could not be forwarded, named by the time
// it was stored, "%d.ev" (nanoseconds since 1970), holding the body as posted.
//
// The folder is named by `dir` (the agent's eventsDir), asked once when the forwarding loop
// begins (Start) and again for each post that is stored; it is opened once and every file
// is reached relative to that descriptor. When the name no longer leads to the folder held
// (removed, replaced), it is opened anew. Safe for the port's threads and the loop at once.
class EventCache {
 public:
  EventCache(std::function<std::string()> dir, Clock& clock, FileSystem& fs, CacheLimits limits);

  // The loop begins: the folder's name is asked for and the folder opened.
  Status Start();

  // Stores a body whole before it appears under its name, never replacing a file (two posts
  // within one clock reading take the next free nanosecond), file mode 0644 less the
  // process's mask. Returns the file's name. Refused without writing, with "cache full: ...",
  // when the cache holds its most files or bytes, or when the file system would keep less
  // than its reserve free.
  Result<std::string> Save(std::string_view body);

  // An entry the loop may take: not a folder, not a file being written, not set aside.
  struct Entry {
    std::string name;
    struct stat st;  // as listed; a link is described, not followed
  };
  // The loop's entries in ascending byte order of their names. Also counts what the folder
  // holds, for the limits. Errors: "open <folder>: <cause>".
  Result<std::vector<Entry>> List();
  // Reads a file of the agent's own whole ("open <path>: ...", "read <path>: ...").
  Result<std::string> Read(const std::string& name);
  // Removes a forwarded file ("remove <path>: <cause>").
  Status Remove(const Entry& entry);
  // Renames `name` to `name` + `suffix`, where no scan takes it again.
  Status SetAside(const std::string& name, std::string_view suffix);

  // The folder's path as last opened, for messages.
  std::string path();

 private:
  // The folder held, opened anew at `path` when it is not (or no longer) the folder there.
  Result<Folder> At(const std::string& path);
  Result<Folder> Held();
  Status CheckSpace(const Folder& folder, size_t size);

  std::function<std::string()> dir_;
  Clock& clock_;
  FileSystem& fs_;
  CacheLimits limits_;

  std::mutex mu_;
  std::string path_;              // guarded by mu_
  std::optional<Folder> folder_;  // guarded by mu_
  // What the folder held when last listed, and what was stored since, or is being stored.
  uint64_t files_ = 0;         // guarded by mu_
  uint64_t bytes_ = 0;         // guarded by mu_
  uint64_t addedFiles_ = 0;    // guarded by mu_
  uint64_t addedBytes_ = 0;    // guarded by mu_
  uint64_t pendingFiles_ = 0;  // guarded by mu_
  uint64_t pendingBytes_ = 0;  // guarded by mu_
};

}  // namespace rovuduv::events
