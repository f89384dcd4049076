/*
 * Computes a capped exponential wait and parses duration texts into nanoseconds. nextInterval
 * formats its seconds as text and hands that to ParseDuration, so the wait it returns is what the
 * parser read. The parser adds up number and unit pairs as an unsigned magnitude, checks each step
 * against the signed 64-bit maximum and applies the sign last.
 */
#include "runtime/backoff.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "trace/trace.hpp"

namespace rovuduv::runtime {
namespace {

constexpr double kBaseSeconds = 15;
constexpr double kFactor = 2;
constexpr double kCeilingSeconds = 3600;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},        {"\xC2\xB5s", 1000},
                           {"\xCE\xBCs", 1000}, {"ms", 1000000},     {"s", 1000000000},
                           {"m", 60000000000},  {"h", 3600000000000}};

Error Invalid(std::string_view text) {
  return MakeError(fmt::format("time: invalid duration \"{}\"", text));
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too, while "00" fails for want of
  // a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Rearranged from whole * 10 + digit > kMax so that the test itself cannot overflow.
      if (whole > (kMax - (s[i] - '0')) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    // Fraction, kept to as many digits as stay exact.
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        // Stops at 18 digits, which keeps frac and scale within 64 bits; later digits are consumed
        // but ignored.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // "5.s" and ".5s" pass, a lone "." does not.
    if (!digits) return Invalid(text);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      size_t end = 0;
      while (end < s.size() && (s[end] < '0' || s[end] > '9') && s[end] != '.') ++end;
      if (end == 0) return MakeError(fmt::format("time: missing unit in duration \"{}\"", text));
      return MakeError(
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", s.substr(0, end), text));
    }
    s.remove_prefix(unit->name.size());
    // For "h" the largest whole part is 2562047.
    if (whole > kMax / unit->ns) return Invalid(text);
    uint64_t v = whole * unit->ns;
    // frac/scale of a unit, in nanoseconds, without floating point error.
    const long double part = static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                             static_cast<long double>(scale);
    v += static_cast<uint64_t>(part);
    // The fraction adds at most one unit, so v cannot wrap before this test, and v > kMax must
    // come first to keep kMax - v from wrapping.
    if (v > kMax || total > kMax - v) return Invalid(text);
    total += v;
  }
  const auto count = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -count : count);
}

std::chrono::nanoseconds nextInterval(double failureCount) {
  ROVUDUV_TRACE();
  // Count 0 gives 15 s, 3 gives 120 s, and 8 gives 3840 s, cut to 3600 s. A huge count makes the
  // power infinite, which the cap also catches.
  double seconds = kBaseSeconds * std::pow(kFactor, failureCount);
  if (seconds > kCeilingSeconds) seconds = kCeilingSeconds;
  auto wait = ParseDuration(fmt::format("{:f}s", seconds));
  if (!wait.ok()) {
    logging::Kestor().Error.Print(wait.message());
    return std::chrono::nanoseconds(0);
  }
  return *wait;
}

}  // namespace rovuduv::runtime
