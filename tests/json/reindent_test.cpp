/*
 * Checks JSON reindentation through two entry points: Reindent, which lays out a whole text into a
 * string and returns whether it was valid, and Reindenter, which takes the text in pieces and
 * hands its output to a sink. Two tables feed both: kCases pairs inputs with the expected layout,
 * and kInvalid lists texts that must be refused. A streaming run writes its pieces in order and
 * then calls Finish, whose result is the verdict on the whole text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Empty containers stay on one line, while filled ones put each entry on its own line, two spaces
// deeper per level. In the spaced case the leading blank disappears, but the blank after the final
// brace stays in the expected text.
const std::pair<std::string, std::string> kCases[] = {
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
    {R"(["\u00e9\\",-0.5e-3,true,false,null])",
     "[\n  \"\\u00e9\\\\\",\n  -0.5e-3,\n  true,\n  false,\n  null\n]"},
};

const std::string_view kInvalid[] = {"",     "{",         "{\"a\":}",    "[1,]",      "{} {}",
                                     "nul",  "{\"a\" 1}", "[\"a]",       "[\"\\x\"]", "[\"\\u12\"]",
                                     "[01]", "[1 2]",     "[truefalse]", "\"a\nb\"",  "[-]",
                                     "[1.]"};

TEST(Reindent, Table) {
  for (const auto& [in, want] : kCases) EXPECT_EQ(Indent(in), want) << in;
}

// Whatever the pieces the text arrives in, the output is the same; a string far longer than
// the pieces handed on passes through unchanged.
TEST(Reindenter, SameTextWhateverThePieces) {
  std::vector<std::pair<std::string, std::string>> cases(std::begin(kCases), std::end(kCases));
  cases.emplace_back(std::string(testing::kJob7CompactText),
                     std::string(testing::kJob7CanonicalText));
  const std::string big(300000, 'x');
  cases.emplace_back("{\"k\":[\"" + big + "\"]}", "{\n  \"k\": [\n    \"" + big + "\"\n  ]\n}");
  for (const auto& [in, want] : cases) {
    // One-byte pieces cut escapes and numbers in the middle, so the state has to carry over from
    // one Write to the next. Size 70000 takes the table's cases whole yet still splits the
    // 300000-byte string.
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{70000}}) {
      StringSink sink;
      Reindenter r(sink);
      for (size_t at = 0; at < in.size(); at += size)
        r.Write(std::string_view(in).substr(at, size));
      ASSERT_TRUE(r.Finish()) << in.substr(0, 80) << " in pieces of " << size;
      EXPECT_EQ(sink.text, want) << in.substr(0, 80) << " in pieces of " << size;
    }
  }
  for (std::string_view bad : kInvalid) {
    StringSink sink;
    Reindenter r(sink);
    // The view covers the loop variable, so its bytes hold good just for this call. The empty text
    // makes no Write at all, and Finish alone has to refuse it.
    for (char c : bad) r.Write(std::string_view(&c, 1));
    EXPECT_FALSE(r.Finish()) << bad;
  }
}

// The output is handed on as it grows, not kept whole.
TEST(Reindenter, HandsTheOutputOnInBoundedPieces) {
  struct Largest : Sink {
    void Write(std::string_view piece) override {
      largest = std::max(largest, piece.size());
      total += piece.size();
    }
    size_t largest = 0, total = 0;
  } sink;
  Reindenter r(sink);
  const std::string in = "[\"" + std::string(5'000'000, 'y') + "\",1]";
  // An input piece of 1 MiB is eight times the 128 KiB bound checked below, so passing pieces
  // straight through would fail the test.
  for (size_t at = 0; at < in.size(); at += 1 << 20)
    r.Write(std::string_view(in).substr(at, 1 << 20));
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(sink.total, in.size() + 7);  // "[\n  ", ",\n  " and "\n" added
  EXPECT_LE(sink.largest, size_t{128} * 1024);
}

TEST(Reindent, PrefixAndIndent) {
  std::string out;
  // The prefix starts every line but the first, and the indent follows it once per level: the 1 at
  // depth two gets ">\t\t".
  ASSERT_TRUE(Reindent(R"({"a":[1]})", out, ">", "\t"));
  EXPECT_EQ(out, "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

TEST(Reindent, RejectsInvalidDocumentsAndLeavesTheOutputAlone) {
  for (std::string_view bad : kInvalid) {
    std::string out = "before";
    EXPECT_FALSE(Reindent(bad, out)) << bad;
    EXPECT_EQ(out, "before") << bad;
  }
}

TEST(Reindent, DeepNestingDoesNotCrash) {
  std::string out;
  EXPECT_FALSE(Reindent(std::string(200000, '['), out));
  // Balanced brackets are valid JSON, so 20000 levels are refused for their depth alone, while 500
  // must pass.
  EXPECT_FALSE(Reindent(std::string(20000, '[') + std::string(20000, ']'), out));
  EXPECT_TRUE(Reindent(std::string(500, '[') + std::string(500, ']'), out));
}

}  // namespace
}  // namespace rovuduv::json
