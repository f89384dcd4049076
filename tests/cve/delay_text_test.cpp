/*
 * Checks that a delay is written from its largest non-zero unit down, with the smaller units kept
 * even at zero: 3600 s gives 1h0m0s, not 1h.
 */
#include "cve/delay_text.hpp"

#include <gtest/gtest.h>

namespace rovuduv::cve {
namespace {

TEST(DelayTextTest, HoursMinutesSecondsFromTheLargestNonZeroUnit) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},        {45, "45s"},        {59, "59s"},      {60, "1m0s"},
      {257, "4m17s"},   {299, "4m59s"},     {3599, "59m59s"}, {3600, "1h0m0s"},
      {3605, "1h0m5s"}, {90061, "25h1m1s"}, {-45, "-45s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DelayText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace rovuduv::cve
