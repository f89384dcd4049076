#pragma once

#include <chrono>
#include <cstdint>

namespace rovuduv::cve {

// The largest delay `Start` accepts, in minutes: longer ones do not fit the clock's
// nanosecond durations.
inline constexpr int64_t kMaxDelayMinutes = INT64_MAX / 1'000'000'000 / 60;

// A whole number of seconds drawn uniformly from 0 to minutes × 60 − 1 from the
// process-wide generator, which is seeded once, on first use, from the clock in
// nanoseconds, so that different hosts and different starts draw different delays.
// `minutes` must be from 1 to kMaxDelayMinutes. Safe to call from any thread.
std::chrono::seconds RandomDelay(int64_t minutes);

}  // namespace rovuduv::cve
