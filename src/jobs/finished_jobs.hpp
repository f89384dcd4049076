#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/folder.hpp"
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

  // The most the record can hold (kCapacity ids of at most 20 characters and a line end);
  // a larger file is not read.
  static constexpr size_t kMaxSize = kCapacity * 21;

  // The record in the marker folder `folder`.
  explicit FinishedJobs(Folder folder) : folder_(std::move(folder)) {}

  // True when the id is in the record, or was added by this process. A record that cannot
  // be read (or is not the agent's own regular file) counts as empty.
  bool Contains(int64_t jobId) const;
  // Adds the id (the oldest goes past kCapacity) and writes the record whole. The id is kept
  // in memory as well, so a failed write (a full or failing disk) neither lets the job be
  // queued again by this process nor drops the id: the next Add writes it along.
  Status Add(int64_t jobId);

  std::string path() const;

 private:
  std::deque<int64_t> Read() const;

  Folder folder_;
  mutable std::mutex mu_;
  std::deque<int64_t> added_;  // ids added by this process, at most kCapacity; guarded by mu_
};

}  // namespace rovuduv::jobs
