/*
 * Decides at a poll what becomes of a listed report, from three records under one mutex. Refused
 * and still changing reports are kept by name, uploaded files by Look, since those can turn up
 * under another name. What the upload thread records steers Consider at a later poll.
 */
#include "cve/report_ledger.hpp"

#include <algorithm>
#include <set>

namespace rovuduv::cve {

ReportLedger::Action ReportLedger::Consider(const Seen& seen,
                                            std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto at = std::find(posted_.begin(), posted_.end(), seen.look); at != posted_.end()) {
    posted_.erase(at);
    return Action::kRemovePosted;
  }
  bool created = seen.created;
  if (auto aside = setAside_.find(seen.name); aside != setAside_.end()) {
    if (aside->second == seen.look) return Action::kSkip;
    // Changed since it was refused: judged afresh.
    setAside_.erase(aside);
    // The watcher may know the name already and pass created as false, which would end in a skip
    // below.
    created = true;
  }
  if (auto waiting = unsettled_.find(seen.name); waiting != unsettled_.end()) {
    // A report changed 1 s ago waits; the next poll queues it if its look is the same, or if it
    // differs but is now at least 2 s old.
    const bool still = waiting->second == seen.look;
    if (still || seen.look.Settled(now)) {
      unsettled_.erase(waiting);
      return Action::kQueue;
    }
    waiting->second = seen.look;
    return Action::kSkip;
  }
  if (!created) return Action::kSkip;
  if (seen.look.Settled(now)) return Action::kQueue;
  // Possibly still being written: the next poll tells.
  unsettled_[seen.name] = seen.look;
  return Action::kSkip;
}

void ReportLedger::Prune(const std::vector<Seen>& listing) {
  std::set<std::string, std::less<>> names;
  for (const Seen& s : listing) names.insert(s.name);
  std::lock_guard lock(mu_);
  std::erase_if(setAside_, [&](const auto& entry) { return !names.contains(entry.first); });
  std::erase_if(unsettled_, [&](const auto& entry) { return !names.contains(entry.first); });
  // A posted file that was since written to or deleted matches no listed look and is dropped.
  std::erase_if(posted_, [&](const Look& look) {
    return std::none_of(listing.begin(), listing.end(),
                        [&](const Seen& s) { return s.look == look; });
  });
}

void ReportLedger::SetAside(const std::string& name, const Look& look) {
  std::lock_guard lock(mu_);
  // Keeps a name in at most one of the two maps.
  unsettled_.erase(name);
  setAside_[name] = look;
}

void ReportLedger::Unsettled(const std::string& name, const Look& look) {
  std::lock_guard lock(mu_);
  setAside_.erase(name);
  unsettled_[name] = look;
}

void ReportLedger::Posted(const Look& look) {
  std::lock_guard lock(mu_);
  posted_.push_back(look);
}

bool ReportLedger::TakePosted(const Look& look) {
  std::lock_guard lock(mu_);
  auto at = std::find(posted_.begin(), posted_.end(), look);
  if (at == posted_.end()) return false;
  // Removes one entry, so one upload answers for one later sighting.
  posted_.erase(at);
  return true;
}

}  // namespace rovuduv::cve
