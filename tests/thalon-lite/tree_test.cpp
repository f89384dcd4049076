/*
 * Pins down how Parse and the Read functions treat awkward input. Tests of the readers first
 * assert that the document parsed, so a later refusal comes from the reader's own checks and not
 * from bad syntax. Two of the tests also fix exact parse error texts.
 */
#include "json/tree.hpp"

#include <gtest/gtest.h>

namespace thalonlite::json {
namespace {

TEST(Reader, MembersMatchRegardlessOfCaseLastWins) {
  auto v = Parse(R"({"Name":"a","NAME":"b","other":1,"nil":null})");
  ASSERT_TRUE(v.ok());
  std::string name = "x";
  ASSERT_TRUE(ReadString(*v, "name", name).ok());
  EXPECT_EQ(name, "b");
  // Null and absent both report success and leave the variable alone, so the value it held
  // beforehand acts as the default.
  std::string nil = "kept";
  ASSERT_TRUE(ReadString(*v, "nil", nil).ok());
  EXPECT_EQ(nil, "kept");
  std::string missing = "kept";
  ASSERT_TRUE(ReadString(*v, "absent", missing).ok());
  EXPECT_EQ(missing, "kept");
}

TEST(Reader, IntegersMustBeIntegers) {
  // 9223372036854775807 is the largest int64_t, so the next number up must be refused rather than
  // wrapped. 7.0 and 1e2 are whole in value but written as floating point, which is enough to
  // refuse them.
  const std::pair<std::string, bool> cases[] = {{R"({"n":7})", true},
                                                {R"({"n":-7})", true},
                                                {R"({"n":9223372036854775807})", true},
                                                {R"({"n":9223372036854775808})", false},
                                                {R"({"n":7.0})", false},
                                                {R"({"n":1e2})", false},
                                                {R"({"n":"7"})", false},
                                                {R"({"n":true})", false}};
  for (const auto& [doc, ok] : cases) {
    auto v = Parse(doc);
    ASSERT_TRUE(v.ok()) << doc;
    int64_t n = 0;
    EXPECT_EQ(ReadInt64(*v, "n", n).ok(), ok) << doc;
  }
}

TEST(Reader, WrongKindsAndBadDocuments) {
  auto v = Parse(R"({"b":"true","s":5})");
  ASSERT_TRUE(v.ok());
  bool b = false;
  std::string s;
  EXPECT_FALSE(ReadBool(*v, "b", b).ok());
  EXPECT_FALSE(ReadString(*v, "s", s).ok());
  EXPECT_EQ(Parse("").message(), "unexpected end of JSON input");
  EXPECT_FALSE(Parse("{").ok());
  EXPECT_FALSE(Parse("DECOMMISSIONED").ok());
}

TEST(Reader, ANulByteIsNoEndOfTheText) {
  using namespace std::string_literals;
  const std::string at = "[json.exception.parse_error.101] parse error at line 1, column ";
  // The s suffix keeps the bytes from the NUL on, which a plain literal converted to std::string
  // would drop. The column counts from 1 up to the NUL itself: it is the third byte after "{}" and
  // the fourth in the array.
  const std::pair<std::string, std::string> cases[] = {
      {"{}\0{\"more\":1}"s, at + "3: syntax error while parsing value - invalid literal"},
      {"7\0"s, at + "2: syntax error while parsing value - invalid literal"},
      {"[\"a\0b\"]"s,
       at + "4: syntax error while parsing value - invalid string: control character U+0000 "
            "(NUL) must be escaped to \\u0000"},
      {"\0"s, at + "1: syntax error while parsing value - invalid literal"},
  };
  for (const auto& [text, error] : cases) {
    auto v = Parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.message(), error);
  }
  // Escaped, it is an ordinary character.
  auto v = Parse(R"(["a\u0000b"])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)[0].get<std::string>(), "a\0b"s);
}

}  // namespace
}  // namespace thalonlite::json
