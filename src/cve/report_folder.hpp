#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::cve {

// True for the names of report files: ending in ".json", letter case distinguished.
bool IsReportName(std::string_view name);

// `name` in `folder`, joined with one "/".
std::string ReportPath(const std::string& folder, std::string_view name);

// The names of the reports in `folder` (not its subfolders): entries that are not folders
// and have a report name, sorted by name. Error: "open %s: %s".
Result<std::vector<std::string>> ListReports(const std::string& folder);

// The polling watcher of the report folder. It reports creations only: a report whose name
// was not known at the previous poll. Changes of content are not reported; a report that
// was moved or renamed within the folder is reported under its new name. Poll runs on the
// polling thread and Forget on the upload thread: the known names are guarded.
class FolderWatcher {
 public:
  explicit FolderWatcher(std::string folder) : folder_(std::move(folder)) {}

  // Takes the folder: the reports it holds now are known, so they are never reported as
  // new. Fails with the listing's error.
  Status Add();

  // Lists the folder and returns the full paths of the reports not known before, in name
  // order; they are known from now on. Known names that are no longer listed are dropped.
  // When the folder cannot be listed, the error is returned and the known names stay.
  Result<std::vector<std::string>> Poll();

  // Drops `path` from the known reports, so that a report under that name found by a later
  // poll is new: one whose upload failed, or a new file that took an uploaded one's name.
  void Forget(const std::string& path);

  const std::string& folder() const { return folder_; }

 private:
  const std::string folder_;
  std::mutex mu_;
  std::set<std::string, std::less<>> known_;  // guarded by mu_: full paths
};

}  // namespace rovuduv::cve
