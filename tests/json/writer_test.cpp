/*
 * Checks the output side of JSON: string escaping, number and time formatting, and the Writer that
 * joins them into documents. The free functions are tested through tables of values and expected
 * text. The Writer is driven by chained calls, once building its text in memory and once spilling
 * it into a sink in pieces; in the second case Flush has to come last to hand on what is still
 * buffered.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace rovuduv::json {
namespace {

std::string Quote(std::string_view s, Escape e) {
  std::string out;
  AppendString(out, s, e);
  return out;
}

struct StringCase {
  std::string name;
  std::string input;
  std::string html;   // with HTML escaping
  std::string plain;  // without
};

class StringEscaping : public testing::TestWithParam<StringCase> {};

// Both modes differ just in <, > and &. Invalid UTF-8, control characters and the separators
// U+2028 and U+2029 are escaped in either.
TEST_P(StringEscaping, MatchesTheWireForm) {
  const auto& c = GetParam();
  EXPECT_EQ(Quote(c.input, Escape::Html), c.html);
  EXPECT_EQ(Quote(c.input, Escape::None), c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscaping,
    testing::Values(StringCase{"empty", "", R"("")", R"("")"},
                    StringCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
                    StringCase{"short_escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
                    StringCase{"other_controls", std::string("\x00\x01\x08\x0c\x1f", 5),
                               R"("\u0000\u0001\u0008\u000c\u001f")",
                               R"("\u0000\u0001\u0008\u000c\u001f")"},
                    StringCase{"del_is_plain", "\x7f", "\"\x7f\"", "\"\x7f\""},
                    StringCase{"html", "<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
                    StringCase{"line_separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")",
                               R"("x\u2028y\u2029z")"},
                    StringCase{"valid_multibyte", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
                               "\"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                    StringCase{"replacement_char_itself_kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"",
                               "\"\xEF\xBF\xBD\""},
                    StringCase{"lone_continuation", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
                    StringCase{"truncated_sequence_each_byte", "\xE2\x82", R"("\ufffd\ufffd")",
                               R"("\ufffd\ufffd")"},
                    StringCase{"overlong", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
                    StringCase{"encoded_surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")",
                               R"("\ufffd\ufffd\ufffd")"},
                    StringCase{"above_max", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
                               R"("\ufffd\ufffd\ufffd\ufffd")"},
                    StringCase{"invalid_lead", "\xFF", R"("\ufffd")", R"("\ufffd")"}),
    [](const auto& info) { return info.param.name; });

TEST(FormatDouble, ShortestRoundTrip) {
  // Exponent form starts at 1e21 and at 1e-7; 1e20 and 0.000001 are still written out. Whole
  // values get no ".0", and a one-digit exponent is not padded with a zero.
  const std::pair<double, std::string> cases[] = {{16, "16"},
                                                  {-1, "-1"},
                                                  {0, "0"},
                                                  {1.5, "1.5"},
                                                  {0.1, "0.1"},
                                                  {1e20, "100000000000000000000"},
                                                  {1e21, "1e+21"},
                                                  {1e-7, "1e-7"},
                                                  {1.5e-10, "1.5e-10"},
                                                  {0.000001, "0.000001"},
                                                  {123456789.25, "123456789.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatDouble(value), text) << value;
}

TEST(FormatTime, Rfc3339) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / May / 6} + 11h;  // 12:00 at +01:00
  // Takes UTC and an offset in seconds, so 11:00 at 3600 prints as 12:00+01:00.
  auto at = [](sys_time<nanoseconds> t, int off) { return FormatTime(ZonedTime::FromUtc(t, off)); };
  // Trailing zeros of the fraction are dropped, a zero fraction goes with its point, and a zero
  // offset is written as Z.
  EXPECT_EQ(at(base + 500ms, 3600), "2024-05-06T12:00:00.5+01:00");
  EXPECT_EQ(at(base, 3600), "2024-05-06T12:00:00+01:00");
  EXPECT_EQ(at(base + 123456789ns, 0), "2024-05-06T11:00:00.123456789Z");
  EXPECT_EQ(at(base, -(5 * 3600 + 30 * 60)), "2024-05-06T05:30:00-05:30");
  // This instant lies 750 ms before the epoch, so seconds have to round down to -1 with a fraction
  // of .25; rounding towards zero would give a negative fraction.
  EXPECT_EQ(at(sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms, 0),
            "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(FormatTime(ZeroTime()), "0001-01-01T00:00:00Z");
}

TEST(Writer, ObjectsArraysAndSeparators) {
  // The calls below never mention commas or colons: the Writer places them from its own state,
  // also after empty containers and after Raw, whose text goes in unchanged.
  Writer w(Escape::Html);
  w.BeginObject()
      .Key("a")
      .Int(-7)
      .Key("b")
      .BeginArray()
      .String("x<")
      .Bool(true)
      .Null()
      .Double(2.5)
      .EndArray()
      .Key("c")
      .BeginObject()
      .EndObject()
      .Key("d")
      .BeginArray()
      .EndArray()
      .Key("e")
      .BeginArray()
      .BeginObject()
      .Key("k")
      .Int(1)
      .EndObject()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("f")
      .Raw("[1,2]")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":-7,"b":["x\u003c",true,null,2.5],"c":{},"d":[],"e":[{"k":1},{}],"f":[1,2]})");
}

// With a sink, a long string that escaping makes six times longer is handed on in bounded
// pieces, and the bytes are those of the whole-text writer, also where a piece boundary
// falls inside a UTF-8 sequence or next to an invalid byte.
TEST(Writer, SinkGetsTheSameBytesInBoundedPieces) {
  struct Pieces : Sink {
    void Write(std::string_view piece) override {
      largest = std::max(largest, piece.size());
      text.append(piece);
    }
    size_t largest = 0;
    std::string text;
  };
  std::string angles(300000, '<');
  // The leading "a" puts the two-byte characters at odd offsets, so a cut at an even offset falls
  // inside one.
  std::string accents = "a";
  for (int i = 0; i < 70000; ++i) accents += "\xc3\xa9";  // é, split by the slices
  std::string broken =
      std::string(Writer::kSpillAt - 1, 'b') + "\xe2\x80" + "\xff" + "\xe2\x80\xa8z";

  std::string want = "{\"a\":\"";
  for (size_t i = 0; i < angles.size(); ++i) want += "\\u003c";
  want += "\",\"b\":[\"" + accents + "\",\"" + std::string(Writer::kSpillAt - 1, 'b') +
          "\\ufffd\\ufffd\\ufffd\\u2028z\"],\"c\":7}";

  Pieces sink;
  Writer w(Escape::Html, sink);
  w.BeginObject().Key("a").String(angles).Key("b").BeginArray().String(accents).String(broken);
  w.EndArray().Key("c").Int(7).EndObject();
  // Without this the tail still in the Writer's buffer would be missing from the sink. Afterwards
  // str() is empty, as checked below.
  w.Flush();
  EXPECT_TRUE(sink.text == want) << sink.text.size() << " bytes against " << want.size();
  // The bound is on the escaped output: 300000 "<" grow to 1800000 bytes, so it has to hold within
  // a single String call.
  EXPECT_LE(sink.largest, 2 * Writer::kSpillAt);
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace rovuduv::json
