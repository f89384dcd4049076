#include "cve/random_delay.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace rovuduv::cve {
namespace {

TEST(RandomDelayTest, WholeSecondsOverTheFullRangeAndNoFurther) {
  // 10000 draws leave a value of 300 unseen with a chance of about e^-33.
  for (int64_t minutes : {1, 5}) {
    std::set<int64_t> seen;
    for (int i = 0; i < 10000; ++i) seen.insert(RandomDelay(minutes).count());
    EXPECT_EQ(*seen.begin(), 0) << minutes;
    EXPECT_EQ(*seen.rbegin(), minutes * 60 - 1) << minutes;
    EXPECT_EQ(seen.size(), static_cast<size_t>(minutes * 60)) << minutes;
  }
}

TEST(RandomDelayTest, LargestDelayStillFitsNanoseconds) {
  // floor((2^63 - 1) / 10^9 / 60): the longest delay that a nanosecond count can hold.
  EXPECT_EQ(kMaxDelayMinutes, 153722867);
  const auto longest = std::chrono::seconds(kMaxDelayMinutes * 60 - 1);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count(), 0);
  const auto drawn = RandomDelay(kMaxDelayMinutes);
  EXPECT_GE(drawn.count(), 0);
  EXPECT_LE(drawn, longest);
}

}  // namespace
}  // namespace rovuduv::cve
