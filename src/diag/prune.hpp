#pragma once

#include <cstdint>
#include <string>

namespace rovuduv::diag {

// What one pruning walk needs: fixed values of the rotator, copied into its thread.
struct PruneJob {
  std::string Filename;      // the active file: never deleted
  std::string fileNameOnly;  // a deleted file's path begins with this
  std::string suffix;        // and ends with this
  int64_t MaxDays = 7;
  int64_t nowSeconds = 0;  // files changed before nowSeconds - MaxDays days are deleted
};

// Walks the folder of Filename and every folder below it and deletes the old rotated files.
// Entries that cannot be examined are reported on standard error; failed deletions are ignored.
// Links are not followed and folders are never deleted.
void deleteOldFiles(const PruneJob& job);

}  // namespace rovuduv::diag
