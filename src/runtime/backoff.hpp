#pragma once

#include <chrono>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv::runtime {

// Parses a duration text: an optional sign, then one or more decimal numbers each followed
// by a unit ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "15.000000s" or "1h2m0.5s".
// "0" alone is zero. Fractions below a nanosecond are dropped.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The wait after `failureCount` failed attempts: 15 s times 2 to the power of the count, at
// most 3600 s. The seconds pass through their "%fs" text, as the log shows them; a text that
// does not parse is logged on the KESTOR error logger and gives a zero wait.
std::chrono::nanoseconds nextInterval(double failureCount);

}  // namespace rovuduv::runtime
