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
#include "testing/fake_clock.hpp"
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

// A clock that never waits: each sleep is recorded, returns at once and moves the time on.
// It starts at 1700000000 s (2023-11-14 22:13:20 UTC).
class AdvancingClock : public ::rovuduv::testing::FakeClock {
 public:
  AdvancingClock()
      : FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))) {
    AdvanceOnSleep();
  }
};

using EnvGuard = ::rovuduv::testing::ScopedEnv;

using TempDir = ::rovuduv::testing::TempDir;

}  // namespace rovuduv::runtime::test
