#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/sink.hpp"

namespace rovuduv::pkgtool::testing {

// Records every write to the log sink while installed; restores the previous sink after.
class CaptureSink : public logging::Sink {
 public:
  CaptureSink() { previous_ = logging::SetSink(this); }
  ~CaptureSink() override { logging::SetSink(previous_); }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void Write(logging::Stream stream, std::string_view text) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(stream, std::string(text));
  }

  // All writes to one stream, in order.
  std::vector<std::string> Writes(logging::Stream stream) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [s, text] : writes_) {
      if (s == stream) out.push_back(text);
    }
    return out;
  }

  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& w : writes_) out += w.second;
    return out;
  }

 private:
  logging::Sink* previous_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::pair<logging::Stream, std::string>> writes_;  // guarded by mu_
};

// Strips the "YYYY/MM/DD HH:MM:SS.uuuuuu " stamp of a logger line (27 bytes).
inline std::string WithoutStamp(const std::string& line) {
  return line.size() >= 27 ? line.substr(27) : line;
}

}  // namespace rovuduv::pkgtool::testing
