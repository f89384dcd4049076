#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cve/report_folder.hpp"

namespace rovuduv::cve {

// One report as a poll of the watcher found it.
struct Seen {
  std::string name;
  Look look;
  bool created = false;  // its name was not in the previous poll's listing
};

// The polling watcher of the report folder. A report counts as created when its name was
// not listed at the previous poll; changes of content are not creations, and a report that
// was moved or renamed within the folder is created under its new name. Poll runs on the
// polling thread and Forget on the upload thread: the known names are guarded.
class FolderWatcher {
 public:
  explicit FolderWatcher(ReportFolder& folder) : folder_(folder) {}

  // Opens the folder and lists it: the reports it holds now are known, so they are never
  // created. Fails with the folder's error.
  Status Add();

  // Lists the folder: every report in name order, those not known before marked as created;
  // all are known from now on, and known names no longer listed are dropped. When the
  // folder cannot be listed, the error is returned and the known names stay.
  Result<std::vector<Seen>> Poll();

  // Drops `name` from the known reports, so that a report under that name found by a later
  // poll is created: one whose upload failed, or a new file that took an uploaded one's name.
  void Forget(const std::string& name);

 private:
  ReportFolder& folder_;
  std::mutex mu_;
  std::set<std::string, std::less<>> known_;  // guarded by mu_: names
};

}  // namespace rovuduv::cve
