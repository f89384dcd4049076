#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/folder.hpp"

namespace rovuduv::diag {

// What one pruning walk needs: fixed values of the rotator, copied into its thread.
struct PruneJob {
  std::string Filename;      // the active file: never deleted
  std::string fileNameOnly;  // a deleted file's path begins with this
  std::string suffix;        // and ends with this
  int64_t MaxDays = 7;
  int64_t nowSeconds = 0;  // files changed before nowSeconds - MaxDays days are deleted
  // The folder of Filename, opened; when empty it is opened by its path (without following a
  // final link).
  std::optional<Folder> folder;
};

// Walks the folder of Filename and every folder below it, each reached through the descriptor
// of the one above, and deletes the old rotated files: regular files of the agent's own whose
// path begins with fileNameOnly and ends with suffix. Entries that cannot be examined are
// reported on standard error; failed deletions are ignored. Links are neither followed nor
// deleted, and folders are never deleted.
void deleteOldFiles(const PruneJob& job);

}  // namespace rovuduv::diag
