#include "cve/delay_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace rovuduv::cve {

std::string DelayText(std::chrono::seconds delay) {
  int64_t s = delay.count();
  std::string sign;
  // The magnitude in unsigned arithmetic: the most negative count has no positive twin.
  uint64_t left = static_cast<uint64_t>(s);
  if (s < 0) {
    sign = "-";
    left = 0 - left;
  }
  const uint64_t hours = left / 3600;
  const uint64_t minutes = left / 60 % 60;
  const uint64_t seconds = left % 60;
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

}  // namespace rovuduv::cve
