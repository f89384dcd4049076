#include "eventtypes/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuduv::eventtypes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kZeroEvent =
    R"({"type":"","source":"","created":0,"reference":"","info":null,"file":null})";

struct EncodeCase {
  const char* name;
  std::string body;
  std::string forwarded;  // written by hand
};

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
      {"info members sorted by bytes, last of a name wins, nested values as posted",
       R"([{"info":{"b":2,"B":1,"_":true,"a":{"z":1,"y":[true,null,"q"]},"b":3,"é":0}}])",
       R"([{"type":"","source":"","created":0,"reference":"","info":{"B":1,"_":true,)"
       R"("a":{"z":1,"y":[true,null,"q"]},"b":3,"é":0},"file":null}])"
       "\n"},
      {"numbers keep the digits posted",
       R"([{"info":{"big":9007199254740993,"f":1.50,"e":-2E+3,"u":18446744073709551615,)"
       R"("huge":123456789012345678901234567890,"neg":-9223372036854775808,"in":[9007199254740993]}}])",
       R"([{"type":"","source":"","created":0,"reference":"","info":{"big":9007199254740993,)"
       R"("e":-2E+3,"f":1.50,"huge":123456789012345678901234567890,"in":[9007199254740993],)"
       R"("neg":-9223372036854775808,"u":18446744073709551615},"file":null}])"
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
      {"empty info and file",
       R"([{"info":{},"file":[],"created":9223372036854775807},{"type":"2nd"}])",
       R"([{"type":"","source":"","created":9223372036854775807,"reference":"","info":{},)"
       R"("file":[]},{"type":"2nd","source":"","created":0,"reference":"","info":null,)"
       R"("file":null}])"
       "\n"},
  };
  for (const auto& c : cases) {
    auto events = DecodeEvents(c.body);
    ASSERT_TRUE(events.ok()) << c.name << ": " << events.message();
    auto bytes = events->Bytes();
    ASSERT_TRUE(bytes.ok()) << c.name;
    EXPECT_EQ(*bytes, c.forwarded) << c.name;
  }
}

TEST(EventsEncoding, RecordsBuiltInCodeAreWrittenTheSameWay) {
  Events none;
  EXPECT_EQ(*none.Bytes(), "null\n");

  Event e;
  e.Type = "disk";
  e.Created = 1700000000;
  e.Info.emplace();
  e.Info->Set("z", "1");
  e.Info->Set("a", "\"x\"");
  e.Info->Set("z", "2");
  e.File = std::vector<std::string>{"/var/log/a<b>"};
  Events list{std::vector<Event>{e}};
  EXPECT_EQ(*list.Bytes(), R"([{"type":"disk","source":"","created":1700000000,"reference":"",)"
                           R"("info":{"a":"x","z":2},"file":["/var/log/a<b>"]}])"
                           "\n");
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
      {"bool source", R"([{"source":true}])",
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
      {"number too large for a float", R"([{"info":{"a":1e400}}])", "[json.exception.out_of_range",
       true},
  };
  for (const auto& c : cases) {
    auto events = DecodeEvents(c.body);
    ASSERT_FALSE(events.ok()) << c.name;
    if (c.prefix) {
      EXPECT_THAT(events.message(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(events.message(), c.error) << c.name;
    }
  }
}

// The parser's texts quote the input they read last; invalid bytes must not reach the reply
// or a log line through them.
TEST(EventsDecoding, InvalidUtf8IsRefusedWithoutQuotingIt) {
  const std::string bodies[] = {"[{\"type\":\"\xff\xfe\"}]", "[{\"info\":{\"k\xc3\":1}}]",
                                "[{\"type\":\"\xed\xa0\x80\"}]"};
  for (const auto& body : bodies) {
    auto events = DecodeEvents(body);
    ASSERT_FALSE(events.ok());
    EXPECT_THAT(events.message(), StartsWith("[json.exception.parse_error.101]"));
    EXPECT_THAT(events.message(), ::testing::Not(HasSubstr("last read")));
    for (unsigned char c : events.message()) EXPECT_LT(c, 0x80) << events.message();
  }
}

TEST(EventsDecoding, NestingIsBounded) {
  // 100,000 levels, as a list and inside "info": refused, and quickly (no tree, no recursion).
  const std::string deepList(100000, '[');
  EXPECT_EQ(DecodeEvents(deepList).message(), "exceeded max depth");
  std::string deepInfo = R"([{"info":{"a":)";
  for (int i = 0; i < 100000; ++i) deepInfo += R"({"a":)";
  EXPECT_EQ(DecodeEvents(deepInfo).message(), "exceeded max depth");

  // The list, the event and "info" are three levels; a value inside may fill the rest.
  auto nested = [](size_t levels) {
    return R"([{"info":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}]";
  };
  auto atLimit = DecodeEvents(nested(kMaxDepth - 3));
  ASSERT_TRUE(atLimit.ok()) << atLimit.message();
  EXPECT_EQ(atLimit->List->at(0).Info->Members().at(0).second,
            std::string(kMaxDepth - 3, '[') + std::string(kMaxDepth - 3, ']'));
  EXPECT_EQ(DecodeEvents(nested(kMaxDepth - 2)).message(), "exceeded max depth");
  // Unknown members are dropped, but their nesting counts too.
  EXPECT_EQ(DecodeEvents(R"([{"x":)" + std::string(kMaxDepth, '[')).message(),
            "exceeded max depth");
}

}  // namespace
}  // namespace rovuduv::eventtypes
