#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cve/folder_watcher.hpp"
#include "cve/report_folder.hpp"

namespace rovuduv::cve {

// What the exporter remembers of reports between polls, so that each report goes up once and
// whole, and one it cannot take costs one line rather than one per poll. Everything it holds
// stands for an entry of the folder and goes when the entry goes (Prune), so its size follows
// the folder's.
//
// Threading: Consider and Prune run on the polling thread, the rest on the upload thread.
class ReportLedger {
 public:
  enum class Action {
    kSkip,          // nothing to do now
    kQueue,         // upload it in its turn
    kRemovePosted,  // the file went up already under another name: remove it
  };

  // Decides at a poll what becomes of one listed report. A created report is queued once it
  // is settled (its last change kSettleAge before `now`) or unchanged since the previous
  // poll; one set aside stays aside until it changes.
  Action Consider(const Seen& seen, std::chrono::system_clock::time_point now);
  // Forgets the reports that `listing` (a whole poll) no longer holds.
  void Prune(const std::vector<Seen>& listing);

  // The report `name` was refused as `look`.
  void SetAside(const std::string& name, const Look& look);
  // The report `name` was still changing when last looked at (as `look`).
  void Unsettled(const std::string& name, const Look& look);
  // The file `look` went up, and its name was taken away before it could be removed.
  void Posted(const Look& look);
  // True, and forgotten, when the file `look` went up already.
  bool TakePosted(const Look& look);

 private:
  std::mutex mu_;
  std::map<std::string, Look> setAside_;   // guarded by mu_
  std::map<std::string, Look> unsettled_;  // guarded by mu_
  std::vector<Look> posted_;               // guarded by mu_
};

}  // namespace rovuduv::cve
