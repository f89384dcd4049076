#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "testing/signed_example.hpp"

namespace rovuduv::json {
namespace {

std::string Indent(std::string_view in) {
  std::string out;
  EXPECT_TRUE(Reindent(in, out)) << in;
  return out;
}

TEST(Reindent, SignedEnvelopeExample) {
  EXPECT_EQ(Indent(testing::kJob7CompactText), testing::kJob7CanonicalText);
}

TEST(Reindent, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"7", "7"},
      {R"("a")", R"("a")"},
      {R"({"input":{}})", "{\n  \"input\": {}\n}"},
      {R"({"a":[]})", "{\n  \"a\": []\n}"},
      {"[1,[2,{}],3]", "[\n  1,\n  [\n    2,\n    {}\n  ],\n  3\n]"},
      // Punctuation inside strings is left alone, escapes included.
      {R"({"k,:{":"a\"}],:"})", "{\n  \"k,:{\": \"a\\\"}],:\"\n}"},
      // Spaced input is compacted first; numbers keep their spelling.
      {" { \"a\" :\n 1.50e+3 , \"b\" : [ ] } ", "{\n  \"a\": 1.50e+3,\n  \"b\": []\n} "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Indent(in), want) << in;
}

TEST(Reindent, PrefixAndIndent) {
  std::string out;
  ASSERT_TRUE(Reindent(R"({"a":[1]})", out, ">", "\t"));
  EXPECT_EQ(out, "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

TEST(Reindent, RejectsInvalidDocuments) {
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "{} {}", "nul", "{\"a\" 1}"}) {
    std::string out;
    EXPECT_FALSE(Reindent(bad, out)) << bad;
  }
}

TEST(Reindent, DeepNestingDoesNotCrash) {
  std::string out;
  EXPECT_FALSE(Reindent(std::string(200000, '['), out));
  EXPECT_FALSE(Reindent(std::string(20000, '[') + std::string(20000, ']'), out));
  EXPECT_TRUE(Reindent(std::string(500, '[') + std::string(500, ']'), out));
}

}  // namespace
}  // namespace rovuduv::json
