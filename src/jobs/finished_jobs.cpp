/*
 * Keeps finished job ids in memory and in a file, and counts an id as finished when either holds
 * it. Add works under the mutex from start to end: it notes the id in memory, reads the file,
 * appends what is missing and rewrites it. Contains takes the mutex for the memory list alone and
 * reads the file after releasing it.
 */
#include "jobs/finished_jobs.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace rovuduv::jobs {
namespace {

constexpr mode_t kRecordMode = 0600;

}  // namespace

std::string FinishedJobs::path() const { return folder_.PathOf(kFileName); }

std::deque<int64_t> FinishedJobs::Read() const {
  std::deque<int64_t> ids;
  auto text = folder_.ReadOwn(kFileName, kMaxSize);
  if (!text.ok()) return ids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    int64_t id = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    // The whole line must be a number: "12x" or an empty line is skipped, while a last line
    // without a line end still counts.
    if (ec == std::errc() && ptr == line.data() + line.size()) ids.push_back(id);
  }
  while (ids.size() > kCapacity) ids.pop_front();
  return ids;
}

bool FinishedJobs::Contains(int64_t jobId) const {
  {
    std::lock_guard lock(mu_);
    if (std::find(added_.begin(), added_.end(), jobId) != added_.end()) return true;
  }
  const std::deque<int64_t> ids = Read();
  return std::find(ids.begin(), ids.end(), jobId) != ids.end();
}

Status FinishedJobs::Add(int64_t jobId) {
  std::lock_guard lock(mu_);
  if (std::find(added_.begin(), added_.end(), jobId) == added_.end()) {
    added_.push_back(jobId);
    while (added_.size() > kCapacity) added_.pop_front();
  }
  std::deque<int64_t> ids = Read();
  // Ids whose earlier write failed go along with this one.
  bool changed = false;
  // With 4 and 5 in the file and 5 and 6 in memory, only 6 is appended, giving 4, 5, 6.
  for (int64_t id : added_) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
      changed = true;
    }
  }
  if (!changed) return Status::Ok();
  while (ids.size() > kCapacity) ids.pop_front();
  std::string text;
  text.reserve(ids.size() * 8);
  for (int64_t id : ids) {
    text += std::to_string(id);
    text += '\n';
  }
  return folder_.Write(kFileName, text, kRecordMode);
}

}  // namespace rovuduv::jobs
