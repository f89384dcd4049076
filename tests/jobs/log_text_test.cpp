/*
 * Checks two functions that work on a job's text: extractLog cuts out what stands between the
 * KODOLOG markers, and mask replaces a password with `xxx`. Neither keeps state between calls, so
 * each table row stands on its own.
 */
#include "jobs/log_text.hpp"

#include <gtest/gtest.h>

namespace rovuduv::jobs {
namespace {

struct ExtractCase {
  const char* name;
  std::string input;
  std::string log;
};

class ExtractLog : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractLog, FindsTheLogBetweenMarkersOfOneLine) {
  EXPECT_EQ(extractLog(GetParam().input), GetParam().log);
}

// Within a line the cut runs from the first opening marker to the last closing one, which is why
// inner markers can remain in the result. If no line has the two in that order, the whole input
// comes back; that differs from a pair with nothing between them, which gives an empty log.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractLog,
    ::testing::Values(
        ExtractCase{"WordsAroundMarkers", "a<KODOLOG>done</KODOLOG>b", "done"},
        ExtractCase{"NoMarkersGivesWholeOutput", "line1\nline2\n", "line1\nline2\n"},
        ExtractCase{"MarkersOnDifferentLines", "<KODOLOG>x\n</KODOLOG>\n",
                    "<KODOLOG>x\n</KODOLOG>\n"},
        ExtractCase{"FirstOpeningToLastClosingOfLine",
                    "<KODOLOG>a</KODOLOG>mid<KODOLOG>b</KODOLOG>tail", "a</KODOLOG>mid<KODOLOG>b"},
        ExtractCase{"FirstMatchingLineWins", "x\n<KODOLOG>1</KODOLOG>\n<KODOLOG>2</KODOLOG>\n",
                    "1"},
        ExtractCase{"OpeningWithoutClosingSkipsToNextLine",
                    "<KODOLOG>open only\nz<KODOLOG>second</KODOLOG>\n", "second"},
        ExtractCase{"ClosingBeforeOpeningDoesNotMatch", "</KODOLOG>x<KODOLOG>\n",
                    "</KODOLOG>x<KODOLOG>\n"},
        ExtractCase{"EmptyLog", "<KODOLOG></KODOLOG>", ""},
        ExtractCase{"LastLineWithoutLineEnd", "a\nb<KODOLOG>c</KODOLOG>", "c"},
        ExtractCase{"CarriageReturnStaysInLine", "<KODOLOG>a\rb</KODOLOG>\r\n", "a\rb"},
        ExtractCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The line holds 8 << 20 = 8388608 characters between its markers, and none may be lost.
TEST(ExtractLog, ManyMegabytesOnOneLine) {
  std::string big(8 << 20, 'x');
  EXPECT_EQ(extractLog("<KODOLOG>" + big + "</KODOLOG>").size(), big.size());
  // Many opening markers without a closing one: still one pass.
  std::string opens;
  // This makes 200000 * 9 = 1800000 characters. Searching the rest of the line again from each
  // opening marker would take time that grows with the square of the length.
  for (int i = 0; i < 200000; ++i) opens += "<KODOLOG>";
  EXPECT_EQ(extractLog(opens).size(), opens.size());
}

struct MaskCase {
  const char* value;
  const char* pwd;
  const char* out;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, ReplacesEveryOccurrenceLeftToRight) {
  EXPECT_EQ(mask(GetParam().value, GetParam().pwd), GetParam().out);
}

// Matches do not overlap and the replacement is not searched again: `aaaa` with `aa` gives two
// replacements, `aaa` gives one and a leftover `a`. An empty password leaves the text as it is
// instead of matching between the characters.
INSTANTIATE_TEST_SUITE_P(Table, Mask,
                         ::testing::Values(MaskCase{"u:pw pw", "pw", "u:xxx xxx"},
                                           MaskCase{"aaaa", "aa", "xxxxxx"},
                                           MaskCase{"aaa", "aa", "xxxa"},
                                           MaskCase{"text", "", "text"}, MaskCase{"", "pw", ""},
                                           MaskCase{"no match", "zz", "no match"}));

}  // namespace
}  // namespace rovuduv::jobs
