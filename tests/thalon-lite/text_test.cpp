#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace thalonlite {
namespace {

TEST(PrintableTest, ControlCharactersAndBrokenUtf8AreEscapedTheRestKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, ümlauts, 日本", "plain text, ümlauts, 日本"},
      {"line\nforged", "line\\nforged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      // C1 controls, which some terminals act on: as UTF-8 and as lone bytes.
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"\x9b"
       "2J",
       "\\x9b2J"},
      // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xe6\x97", "\\xe6\\x97"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace thalonlite
