/*
 * Checks the shape of the two start banners line by line: equal width, borders, the drawn letters
 * and the centred words.
 */
#include "runtime/banner.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "testing/log_lines.hpp"

namespace rovuduv::runtime {
namespace {

using ::rovuduv::testing::SplitLines;

TEST(BannerTest, BoxesAreEightLinesFiftyNineWide) {
  // 57 dashes and two corners make 59 columns; the title line gets there as 1 + 17 + 23 + 17 + 1.
  const std::string border = "+" + std::string(57, '-') + "+";
  for (const auto& [banner, title, words] :
       {std::tuple{HostBanner(), border, std::string("Host Controller")},
        std::tuple{
            StartBanner(),
            "+" + std::string(17, '-') + "| Orvo Device Manager |" + std::string(17, '-') + "+",
            std::string("Device Controller")}}) {
    EXPECT_NE(banner.back(), '\n');
    const auto lines = SplitLines(banner);
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& l : lines) EXPECT_EQ(l.size(), 59u) << l;
    EXPECT_EQ(lines[0], title);
    EXPECT_EQ(lines[7], border);
    for (size_t i = 1; i <= 5; ++i) {
      EXPECT_EQ(lines[i].front(), '|');
      EXPECT_EQ(lines[i].back(), '|');
      EXPECT_EQ(lines[i].find_first_not_of("|_/ "), std::string::npos) << lines[i];
    }
    // The words are centred between the bars: the 15 characters of Host Controller leave 42
    // columns, 21 on each side.
    const size_t pad = (57 - words.size()) / 2;
    EXPECT_EQ(lines[6], "|" + std::string(pad, ' ') + words +
                            std::string(57 - pad - words.size(), ' ') + "|");
  }
}

}  // namespace
}  // namespace rovuduv::runtime
