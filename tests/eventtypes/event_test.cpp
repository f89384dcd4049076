#include "eventtypes/event.hpp"

#include "eventtypes/scan.hpp"
#include "json/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuduv::eventtypes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kZeroEvent =
    R"({"type":"","source":"","created":0,"reference":"","info":null,"file":null})";

// The forwarded form of one event whose only member is "info" with this text.
std::string WithInfo(const std::string& info) {
  return R"([{"type":"","source":"","created":0,"reference":"","info":)" + info +
         R"(,"file":null}])"
         "\n";
}

struct EncodeCase {
  const char* name;
  std::string body;
  std::string forwarded;  // written by hand
};

void ExpectForwarded(const EncodeCase& c) {
  auto events = DecodeEvents(c.body);
  ASSERT_TRUE(events.ok()) << c.name << ": " << events.message();
  auto bytes = events->Bytes();
  ASSERT_TRUE(bytes.ok()) << c.name;
  EXPECT_EQ(*bytes, c.forwarded) << c.name;
  EXPECT_EQ(events->EncodedSize(), c.forwarded.size()) << c.name;
  // Read in pieces of every size up to a few bytes, the same text.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}}) {
    Encoder encoder(*events);
    std::string pieces;
    char buf[8];
    for (size_t n; (n = encoder.Read(buf, step)) > 0;) pieces.append(buf, n);
    EXPECT_EQ(pieces, c.forwarded) << c.name << ", pieces of " << step;
  }
  EXPECT_EQ(events->body(), c.body) << c.name;
}

// What Thalon receives for a posted body.
TEST(EventsEncoding, ForwardsAllSixMembersInOrder) {
  const EncodeCase cases[] = {
      {"empty list", "[]", "[]\n"},
      {"null list", "null", "null\n"},
      {"spaces around null", " \n null \t", "null\n"},
      {"empty event", "[{}]", std::string("[") + kZeroEvent + "]\n"},
      {"null element", "[null]", std::string("[") + kZeroEvent + "]\n"},
      {"keys in any case, unknown members dropped",
       R"([{"Extra":{"x":[1,{"y":2}]},"FILE":["f1","f2"],"INFO":{"b":1,"a":"<&>"},"Reference":"r",)"
       R"("CREATED":-5,"Source":"s","tYpE":"t","zz":null}])",
       R"([{"type":"t","source":"s","created":-5,"reference":"r","info":{"a":"<&>","b":1},)"
       R"("file":["f1","f2"]}])"
       "\n"},
      {"names fold as Unicode folds them: the long s is an s",
       "[{\"\xc5\xbf"
       "ource\":\"x\",\"\xc5\xbf"
       "OURCE\":\"y\",\"typ\xc3\xa9\":\"no\"}]",
       R"([{"type":"","source":"y","created":0,"reference":"","info":null,"file":null}])"
       "\n"},
      {"strings re-escaped without HTML escaping, spaces dropped",
       "[ { \"type\" : \"a\\u003cb&\\\"\\\\\\n\\t\\u0001\\/\" , \"source\" : \"\xe2\x80\xa8\" } ]",
       R"([{"type":"a<b&\"\\\n\t\u0001/","source":"\u2028","created":0,"reference":"",)"
       R"("info":null,"file":null}])"
       "\n"},
      {"null keeps a text or number and clears a list or object",
       R"([{"type":"x","type":null,"created":7,"created":null,"info":{"a":1},"info":null,)"
       R"("file":["a"],"file":null}])",
       R"([{"type":"x","source":"","created":7,"reference":"","info":null,"file":null}])"
       "\n"},
      {"a later list replaces, a later info adds, null file entries are empty",
       R"([{"file":["a"],"File":[null,"b"],"info":{"a":1,"b":1},"Info":{"b":2}}])",
       R"([{"type":"","source":"","created":0,"reference":"","info":{"a":1,"b":2},)"
       R"("file":["","b"]}])"
       "\n"},
      {"info after a null one begins afresh", R"([{"info":{"a":1},"info":null,"info":{"b":2}}])",
       WithInfo(R"({"b":2})")},
      {"empty info and file",
       R"([{"info":{},"file":[],"created":9223372036854775807},{"type":"2nd"}])",
       R"([{"type":"","source":"","created":9223372036854775807,"reference":"","info":{},)"
       R"("file":[]},{"type":"2nd","source":"","created":0,"reference":"","info":null,)"
       R"("file":null}])"
       "\n"},
  };
  for (const auto& c : cases) ExpectForwarded(c);
}

// Members of "info" are written sorted by name at every depth, the last of a name kept
// whole; arrays keep their order.
TEST(EventsEncoding, InfoObjectsAreSortedAtEveryDepthAndTheLastOfANameWins) {
  const EncodeCase cases[] = {
      {"top level by bytes", R"([{"info":{"b":2,"B":1,"_":true,"a":0,"b":3,"é":0}}])",
       WithInfo(R"({"B":1,"_":true,"a":0,"b":3,"é":0})")},
      {"nested objects", R"([{"info":{"o":{"z":1,"y":[true,null,"q"]}}}])",
       WithInfo(R"({"o":{"y":[true,null,"q"],"z":1}})")},
      {"objects inside arrays inside objects",
       R"([{"info":{"l":[{"b":1,"a":{"d":[{"y":1,"x":2}],"c":0}},{"k":1}],"a":[]}}])",
       WithInfo(R"({"a":[],"l":[{"a":{"c":0,"d":[{"x":2,"y":1}]},"b":1},{"k":1}]})")},
      {"a duplicate keeps the last value whole",
       R"([{"info":{"a":{"x":1,"y":2},"b":0,"a":{"z":3}}}])", WithInfo(R"({"a":{"z":3},"b":0})")},
      {"a duplicate inside a nested object", R"([{"info":{"o":{"k":1,"k":2}}}])",
       WithInfo(R"({"o":{"k":2}})")},
      {"names compare as their decoded text", R"([{"info":{"\u0062":1,"a":2,"\u0061":3}}])",
       WithInfo(R"({"a":3,"b":1})")},
      {"one-member objects and arrays as posted", R"([{"info":{"x":{"k":[3,1,{"only":2}]}}}])",
       WithInfo(R"({"x":{"k":[3,1,{"only":2}]}})")},
  };
  for (const auto& c : cases) ExpectForwarded(c);
}

// Numbers inside "info" are written as 64-bit floating values are, except integers that
// such a value cannot hold exactly.
TEST(EventsEncoding, InfoNumbersAreWrittenAsTheirFloatingValues) {
  struct Number {
    std::string posted;
    std::string written;
  };
  const Number numbers[] = {
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E-7", "1e-7"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"1.50", "1.5"},
      {"-2E+3", "-2000"},
      {"0.1", "0.1"},
      {"123.456e1", "1234.56"},
      {"0.000001", "0.000001"},
      {"1.5e-7", "1.5e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e300", "1e+300"},
      {"-1.25e-300", "-1.25e-300"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      // Integers a floating value holds exactly are written as such.
      {"9007199254740992", "9007199254740992"},
      {"1000000000000000000000", "1e+21"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Integers it cannot hold keep their digits.
      {"9007199254740993", "9007199254740993"},
      {"12345678901234567", "12345678901234567"},
      {"18446744073709551615", "18446744073709551615"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
  };
  for (const Number& n : numbers) {
    ExpectForwarded({n.posted.c_str(), R"([{"info":{"n":)" + n.posted + "}}]",
                     WithInfo(R"({"n":)" + n.written + "}")});
  }
  // Inside arrays and nested objects alike.
  ExpectForwarded({"nested", R"([{"info":{"a":[1.0,{"b":2E0,"a":1e1}]}}])",
                   WithInfo(R"({"a":[1,{"a":10,"b":2}]})")});
}

// Bytes that are not UTF-8 and unpaired surrogate escapes read as U+FFFD, one per byte that
// begins no valid sequence; the post is taken.
TEST(EventsEncoding, InvalidTextBecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string posted;  // the content of a string
    std::string written;
  } cases[] = {
      {"a Latin-1 file name", "caf\xe9.txt", "caf" + r + ".txt"},
      {"a stray continuation byte", "a\x80z", "a" + r + "z"},
      {"a sequence cut short", "\xe2\x82z", r + r + "z"},
      {"a surrogate written as UTF-8", "\xed\xa0\x80", r + r + r},
      {"an overlong form", "\xc0\xaf", r + r},
      {"a lone high surrogate escape", "\\ud800x", r + "x"},
      {"a lone low surrogate escape", "\\udc00", r},
      {"a high surrogate before another escape", "\\ud800\\u0041", r + "A"},
      {"two highs, then a low: one replacement and a pair", "\\ud83d\\ud83d\\ude00",
       r + "\xf0\x9f\x98\x80"},
      {"a valid pair stays", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    ExpectForwarded({c.name, "[{\"file\":[\"" + c.posted + "\"]}]",
                     R"([{"type":"","source":"","created":0,"reference":"","info":null,)"
                     R"("file":[")" +
                         c.written + "\"]}]\n"});
  }
  // A key with a bad byte is its own name, sorted by its replaced text.
  ExpectForwarded(
      {"keys", "[{\"info\":{\"\xff\":1,\"z\":2}}]", WithInfo("{\"z\":2,\"" + r + "\":1}")});
}

// A string far longer than the encoder's piece, with escapes, multi-byte characters, pairs
// and bad bytes at every offset: written the same as a short one would be.
TEST(EventsEncoding, LongStringsAreWrittenPieceByPieceAsAWhole) {
  const std::string unit = "ab\\u00e9\xc3\xa9\\ud83d\\ude00\xff\xe2\x82\xac\\n\\\"";
  const std::string written = "ab\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x82\xac\\n\\\"";
  std::string posted, expected;
  for (int i = 0; i < 20000; ++i) {
    posted += unit;
    expected += written;
    if (i % 7 == 0) {
      posted += 'x';
      expected += 'x';
    }
  }
  ExpectForwarded({"long", "[{\"type\":\"" + posted + "\"}]",
                   "[{\"type\":\"" + expected +
                       R"(","source":"","created":0,"reference":"","info":null,"file":null}])"
                       "\n"});
}

// Names are sorted by their decoded text without decoding them into memory: byte by byte, the
// same text as the tokenizer reads.
TEST(EventsDecoding, NamesAreComparedAsTheTokenizerDecodesThem) {
  const std::string strings[] = {
      R"("plain")",
      R"("")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u20ac")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00x")",
      R"("\ud83d\u0041")",
      R"("\ud83d\ud83d\ude00")",
      "\"caf\xe9\"",
      "\"\xe2\x82\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\"",
      "\"\x80\xbf\"",
  };
  for (const std::string& s : strings) {
    json::Tokenizer tokens(s, 1, json::Utf8::Replace);
    ASSERT_EQ(tokens.Next(), json::Token::String) << s;
    std::string decoded;
    DecodedBytes bytes(s, 0);
    for (int b; (b = bytes.Next()) >= 0;) decoded.push_back(static_cast<char>(b));
    EXPECT_EQ(decoded, tokens.text()) << s;
  }
  const std::string pair = R"(["a\u0062", "ab", "a", "\u0061c"])";
  EXPECT_EQ(CompareDecoded(pair, 1, 12), 0);
  EXPECT_LT(CompareDecoded(pair, 18, 1), 0);
  EXPECT_GT(CompareDecoded(pair, 23, 12), 0);
}

struct RefuseCase {
  const char* name;
  std::string body;
  std::string error;  // exact text, or the start of a parser text
  bool prefix = false;
};

TEST(EventsDecoding, AMemberOfTheWrongKindRefusesTheWholeBody) {
  const RefuseCase cases[] = {
      {"object", R"({"type":"a"})", "cannot unmarshal object into value of type Events"},
      {"string", R"("x")", "cannot unmarshal string into value of type Events"},
      {"number element", "[{},1]", "cannot unmarshal number into value of type Event"},
      {"array element", "[[]]", "cannot unmarshal array into value of type Event"},
      {"fractional created", R"([{"created":1.5}])",
       R"(cannot unmarshal number into field "created" of type int64)"},
      {"created written as 1.0", R"([{"created":1.0}])",
       R"(cannot unmarshal number into field "created" of type int64)"},
      {"quoted created", R"([{"created":"1"}])",
       R"(cannot unmarshal string into field "created" of type int64)"},
      {"created above int64", R"([{"CREATED":9223372036854775808}])",
       R"(cannot unmarshal number into field "created" of type int64)"},
      {"number type", R"([{"type":1}])",
       R"(cannot unmarshal number into field "type" of type string)"},
      {"object reference", R"([{"reference":{}}])",
       R"(cannot unmarshal object into field "reference" of type string)"},
      {"bool source", R"([{"ſource":true}])",
       R"(cannot unmarshal bool into field "source" of type string)"},
      {"file as text", R"([{"file":"a"}])",
       R"(cannot unmarshal string into field "file" of type []string)"},
      {"file of numbers", R"([{"file":["a",1]}])",
       R"(cannot unmarshal number into field "file" of type string)"},
      {"file of lists", R"([{"file":[[]]}])",
       R"(cannot unmarshal array into field "file" of type string)"},
      {"info as list", R"([{"info":[1]}])",
       R"(cannot unmarshal array into field "info" of type object)"},
      {"info as text", R"([{"info":"a"}])",
       R"(cannot unmarshal string into field "info" of type object)"},
      {"first fault reported", R"([{"type":1,"created":"x"}])",
       R"(cannot unmarshal number into field "type" of type string)"},
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \r\n\t", "unexpected end of JSON input"},
      {"truncated", R"([{"type":"a")", "[json.exception.parse_error.101] parse error", true},
      {"syntax fault after a kind fault", R"([{"type":1},)", "[json.exception.parse_error.101]",
       true},
      {"two values", "[] []", "[json.exception.parse_error.101]", true},
      {"trailing comma", R"([{"type":"a",}])", "[json.exception.parse_error.101]", true},
      {"byte order mark", "\xef\xbb\xbf[]",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal"},
      {"number too large for a float", R"([{"info":{"a":1e400}}])", "[json.exception.out_of_range",
       true},
      {"a control character in a string", "[{\"type\":\"a\nb\"}]",
       "[json.exception.parse_error.101]", true},
  };
  for (const auto& c : cases) {
    auto events = DecodeEvents(c.body);
    ASSERT_FALSE(events.ok()) << c.name;
    if (c.prefix) {
      EXPECT_THAT(events.message(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(events.message(), c.error) << c.name;
    }
    for (unsigned char ch : events.message()) EXPECT_LT(ch, 0x80) << c.name;
  }
}

TEST(EventsDecoding, AtMost10000EventsPerPost) {
  std::string list = "[{}";
  for (size_t i = 1; i < kMaxEvents; ++i) list += i % 2 ? ",null" : ",{\"type\":\"t\"}";
  auto full = DecodeEvents(list + "]");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->list().size(), 10000u);
  EXPECT_EQ(DecodeEvents(list + ",{}]").message(), "more than 10000 events");
  // Refused as soon as the 10,001st begins: what follows is never read.
  EXPECT_EQ(DecodeEvents(list + ",{}" + std::string(1 << 20, ' ') + "!").message(),
            "more than 10000 events");
}

TEST(EventsDecoding, NestingIsBounded) {
  // 100,000 levels, as a list and inside "info": refused, and quickly (no tree, no recursion).
  const std::string deepList(100000, '[');
  EXPECT_EQ(DecodeEvents(deepList).message(), "exceeded max depth");
  std::string deepInfo = R"([{"info":{"a":)";
  for (int i = 0; i < 100000; ++i) deepInfo += R"({"a":)";
  EXPECT_EQ(DecodeEvents(deepInfo).message(), "exceeded max depth");

  // The list, the event and "info" are three levels; a value inside may fill the rest, and
  // is written out whole.
  auto nested = [](size_t levels) {
    return R"([{"info":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}]";
  };
  ExpectForwarded({"at the limit", nested(kMaxDepth - 3),
                   WithInfo(R"({"a":)" + std::string(kMaxDepth - 3, '[') +
                            std::string(kMaxDepth - 3, ']') + "}")});
  EXPECT_EQ(DecodeEvents(nested(kMaxDepth - 2)).message(), "exceeded max depth");
  // Unknown members are dropped, but their nesting counts too.
  EXPECT_EQ(DecodeEvents(R"([{"x":)" + std::string(kMaxDepth, '[')).message(),
            "exceeded max depth");

  // Sorted objects nested to the limit, each with a second member after the deep one: every
  // level is written sorted, and in time linear in the size.
  std::string deep = R"([{"info":)";
  std::string written;
  const size_t levels = kMaxDepth - 2;
  for (size_t i = 0; i < levels; ++i) deep += R"({"z":0,"b":)";
  deep += "1";
  for (size_t i = 0; i < levels; ++i) deep += R"(,"a":2})";
  deep += "}]";
  for (size_t i = 0; i < levels; ++i) written += R"({"a":2,"b":)";
  written += "1";
  for (size_t i = 0; i < levels; ++i) written += R"(,"z":0})";
  ExpectForwarded({"sorted at every level", deep, WithInfo(written)});
}

}  // namespace
}  // namespace rovuduv::eventtypes
