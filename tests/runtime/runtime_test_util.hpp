#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "logging/capture.hpp"
#include "testing/env.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::runtime::test {

// Records every log line while installed; restores the previous sink after.
class CaptureLog : public logging::ScopedCapture {
 public:
  // The lines of one stream with their "YYYY/MM/DD HH:MM:SS.uuuuuu " stamps removed.
  std::vector<std::string> Lines(logging::Stream stream) const {
    return ::rovuduv::testing::UnstampedLines(stream == logging::Stream::Out ? Out() : Err());
  }
};

// A clock that never waits: each sleep is recorded and returns at once.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_; }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    sleeps.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (stopAfter && sleeps.size() >= *stopAfter) return false;
    return !stop.stop_requested();
  }

  std::vector<std::chrono::nanoseconds> sleeps;
  std::optional<size_t> stopAfter;  // the n-th sleep reports a stop

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
};

using EnvGuard = ::rovuduv::testing::ScopedEnv;

using TempDir = ::rovuduv::testing::TempDir;

}  // namespace rovuduv::runtime::test
