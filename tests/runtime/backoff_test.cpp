/*
 * Checks two time helpers against tables: the wait that grows with the number of failures, and the
 * parser that turns a text into nanoseconds or an error.
 */
#include "runtime/backoff.hpp"

#include <gtest/gtest.h>

namespace rovuduv::runtime {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(NextIntervalTest, DoublesFromFifteenSecondsUpToOneHour) {
  // The wait is 15 s times 2 to the number of failures: 7 give 1920 s, while 8 would give 3840 s
  // and stop at the 3600 s ceiling. A count of 1000 must end there too.
  const std::pair<double, seconds> cases[] = {
      {0, seconds(15)},   {1, seconds(30)},   {2, seconds(60)},    {3, seconds(120)},
      {4, seconds(240)},  {5, seconds(480)},  {6, seconds(960)},   {7, seconds(1920)},
      {8, seconds(3600)}, {9, seconds(3600)}, {20, seconds(3600)}, {1000, seconds(3600)},
  };
  for (const auto& [failures, want] : cases) {
    EXPECT_EQ(nextInterval(failures), nanoseconds(want)) << "failures " << failures;
  }
}

TEST(ParseDurationTest, ReadsDecimalTextsWithUnits) {
  // Parts add up: 1h2m3s is 3600 + 120 + 3 = 3723 s. A bare 0 needs no unit, while the bare 15
  // below is refused.
  const std::pair<const char*, int64_t> cases[] = {
      {"15.000000s", 15'000'000'000},
      {"3600.000000s", 3'600'000'000'000},
      {"0", 0},
      {"1.5s", 1'500'000'000},
      {"1h2m3s", 3'723'000'000'000},
      {"300ms", 300'000'000},
      {"2us", 2'000},
      {"-1.5h", -5'400'000'000'000},
      {".5s", 500'000'000},
      {"1ns", 1},
  };
  for (const auto& [text, ns] : cases) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.message();
    EXPECT_EQ(d->count(), ns) << text;
  }
}

TEST(ParseDurationTest, RefusesTextsThatAreNotDurations) {
  for (const char* text : {"", "s", "15", "15x", ".s", "1.5", "-", "99999999999999999999h"}) {
    EXPECT_FALSE(ParseDuration(text).ok()) << text;
  }
  EXPECT_EQ(ParseDuration("15").message(), "time: missing unit in duration \"15\"");
  EXPECT_EQ(ParseDuration("15x").message(), "time: unknown unit \"x\" in duration \"15x\"");
}

}  // namespace
}  // namespace rovuduv::runtime
