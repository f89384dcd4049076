#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv::logging {

// Levels of the structured logger, by number.
enum class Level : int {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
  Disabled = 7,
};

// Parses a level text ("trace" ... "disabled", "" for no level, or a whole number from -128
// to 127), letter case ignored. The error text names the refused input.
Result<Level> ParseLevel(std::string_view text);

// The JSON-line logger on standard error: {"level":...,"time":...,"message":...}.
// Its level is one process-wide value; events below it are dropped.
void SetStructuredLevel(Level level);
Level StructuredLevel();
// From the first settings load on, "time" is Unix seconds instead of RFC 3339 text.
void SetStructuredUnixTime(bool unix_time);

void StructuredLog(Level level, std::string_view message);

}  // namespace rovuduv::logging
