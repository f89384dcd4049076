#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace rovuduv::events {

// Stores one accepted body in the cache folder `dir` and returns the file's path. The file is
// written whole under a temporary name that the forwarding loop ignores, flushed, and only
// then given its name "%d.ev" (the clock's nanoseconds since 1970): a reader never meets half
// a body and the body survives a crash once this returns. A name already taken (two posts
// within one clock reading) is never replaced: the next free nanosecond count is used. The
// file is created with mode 0644, reduced by the file-creation mask.
Result<std::string> SaveToCache(const std::string& dir, std::string_view body, Clock& clock);

// One entry of the cache folder that the forwarding loop takes: not a folder, not a temporary
// file of SaveToCache.
struct CacheEntry {
  std::string name;
  std::string path;
};

// The folder's entries that the loop takes, sorted by name in ascending byte order. Errors:
// "open %s: %s" with the folder and the system's text.
Result<std::vector<CacheEntry>> ListCache(const std::string& dir);

}  // namespace rovuduv::events
