/*
 * Tells new report names from known ones by comparing a listing with the names kept from the one
 * before, which Forget can thin out in between.
 */
#include "cve/folder_watcher.hpp"

namespace rovuduv::cve {

Status FolderWatcher::Add() {
  if (Status opened = folder_.Open(); !opened.ok()) return opened;
  auto listed = folder_.List();
  if (!listed.ok()) return listed.error();
  std::set<std::string, std::less<>> names;
  for (const Listed& l : *listed) names.insert(l.name);
  std::lock_guard lock(mu_);
  known_ = std::move(names);
  return Status::Ok();
}

Result<std::vector<Seen>> FolderWatcher::Poll() {
  auto listed = folder_.List();
  if (!listed.ok()) return listed.error();
  std::vector<Seen> seen;
  std::set<std::string, std::less<>> names;
  // Taken after the listing, so Forget on the upload thread does not wait for file calls.
  std::lock_guard lock(mu_);
  for (Listed& l : *listed) {
    const bool created = !known_.contains(l.name);
    // Copied before the next line moves the name out.
    names.insert(l.name);
    seen.push_back(Seen{std::move(l.name), l.look, created});
  }
  known_ = std::move(names);
  return seen;
}

void FolderWatcher::Forget(const std::string& name) {
  std::lock_guard lock(mu_);
  known_.erase(name);
}

}  // namespace rovuduv::cve
