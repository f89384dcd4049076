/*
 * Writes the log lines and supplies the clock in milliseconds.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "text.hpp"

namespace thalonlite {

void LogLine(std::string_view text) {
  static std::mutex mu;
  // Rounding down to milliseconds makes %S print three decimals, as in 05.123.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {}\n", now, Printable(text));
  // The line is complete before the lock is taken, so the lock covers just the write and the
  // flush, and lines of different threads do not mix.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TimeText(int64_t unix_ms) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_ms / 1000)};
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", t);
}

}  // namespace thalonlite
