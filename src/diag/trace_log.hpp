#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "diag/file_rotator.hpp"
#include "trace/tracer.hpp"

namespace rovuduv::diag {

// The trace log's logger: each line gets the local "YYYY/MM/DD HH:MM:SS " at its head and goes
// to the rotating file in one write, one line at a time. A line that cannot be written is lost
// without a message.
class RotatingFileLogger : public trace::Logger {
 public:
  RotatingFileLogger(std::unique_ptr<FileRotator> file, Clock& clock = RealClock())
      : file_(std::move(file)), clock_(clock) {}
  void Output(std::string_view line) override;
  FileRotator& file() { return *file_; }

 private:
  std::unique_ptr<FileRotator> file_;
  Clock& clock_;
  std::mutex mu_;  // one line at a time
};

// The agent's tracer. Enabled, it writes to the rotating file "trace/kestor.log" under the data
// folder, creating the "trace" folder when missing; when either cannot be made, the error is
// printed and the process ends with status 1. Disabled, it does nothing at all.
trace::Pair NewTracer(bool enabled);

}  // namespace rovuduv::diag
