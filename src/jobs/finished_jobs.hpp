#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv::jobs {

// The ids of the last jobs this host finished, kept on disk so that a signed reply recorded
// once and sent again cannot make a job run a second time, across restarts too.
//
// The record is one file in the marker folder, one decimal id per line, oldest first, at
// most kCapacity lines, always written whole. Threading: the worker's thread adds, the ping
// thread asks; they meet only in the file, which is replaced by a rename.
class FinishedJobs {
 public:
  static constexpr size_t kCapacity = 10000;
  static constexpr std::string_view kFileName = "finished_jobs";

  explicit FinishedJobs(std::function<std::string()> folder) : folder_(std::move(folder)) {}

  // True when the id is in the record. A record that cannot be read counts as empty.
  bool Contains(int64_t jobId) const;
  // Adds the id (the oldest goes past kCapacity) and writes the record whole.
  Status Add(int64_t jobId);

  std::string path() const;

 private:
  std::deque<int64_t> Read() const;

  std::function<std::string()> folder_;
};

}  // namespace rovuduv::jobs
