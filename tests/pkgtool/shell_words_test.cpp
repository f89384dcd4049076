/*
 * Checks splitting a command line into words, the exact error text for unfinished input, and that
 * a quoted word survives splitting unchanged. The expected words keep $(id), ${HOME} and #x as
 * literal text, with no expansion. An unquoted ;, &, |, < or > ends the list without an error, and
 * the rest is dropped.
 */
#include "pkgtool/shell_words.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuduv::pkgtool {
namespace {

struct SplitCase {
  std::string line;
  // Empty for a blank line and for one that starts with an operator; a quoted empty word still
  // counts as an entry.
  std::vector<std::string> want;
};

TEST(SplitWordsTest, Table) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {" \t\r\n", {}},
      {"kodo pull -u user:pass pkg", {"kodo", "pull", "-u", "user:pass", "pkg"}},
      {"kodo pull -u : pkg", {"kodo", "pull", "-u", ":", "pkg"}},
      {"  a\tb\r\nc  ", {"a", "b", "c"}},
      {"my package", {"my", "package"}},
      {"'my package' \"x y\"", {"my package", "x y"}},
      {"a'b c'd", {"ab cd"}},
      {"'' \"\" x", {"", "", "x"}},
      {"'it''s'", {"its"}},
      {"'\\n $HOME \"'", {"\\n $HOME \""}},
      {"a\\ b", {"a b"}},
      {"\\'x\\\"", {"'x\""}},
      {"\\;\\&\\|\\<\\>", {";&|<>"}},
      {"\\a\\\\", {"a\\"}},
      {"\"a\\\"b\\\\c\\$d\\`e\"", {"a\"b\\c$d`e"}},
      {"\"a\\nb\"", {"anb"}},
      {"\"u\\o\"", {"uo"}},
      {"\"x;y&z|<>\"", {"x;y&z|<>"}},
      {"'a;b'", {"a;b"}},
      {"${HOME} $(id) `id` #x", {"${HOME}", "$(id)", "`id`", "#x"}},
      {"a b; rm -rf /", {"a", "b"}},
      {"a b;c", {"a", "b"}},
      {"a&& b", {"a"}},
      {"a|b", {"a"}},
      {"a <in", {"a"}},
      {"a >out", {"a"}},
      {";a", {}},
  };
  for (const SplitCase& c : cases) {
    auto got = SplitWords(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(SplitWordsTest, UnfinishedQuotesAndEscapesAreErrors) {
  // An escaped quote does not close: in a "b\" the backslash takes the last quote, so the error
  // names the unclosed quote, not the backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 'b", "invalid command line: unclosed single quote"},
      {"kodo pull -u u:it's pkg", "invalid command line: unclosed single quote"},
      {"a \"b", "invalid command line: unclosed double quote"},
      {"a \"b\\\"", "invalid command line: unclosed double quote"},
      {"a b\\", "invalid command line: backslash at the end"},
  };
  for (const auto& [line, message] : cases) {
    auto got = SplitWords(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.message(), message) << line;
  }
}

TEST(QuoteWordTest, SplitsBackToTheSameWord) {
  for (const std::string word : {"", "plain", "a b", "it's", "'", "\"\\$;&|<>\n\t", "''a''"}) {
    // The neighbours x and y expose a word that vanishes, splits or cuts the line short: even an
    // empty word must give three entries.
    auto got = SplitWords("x " + QuoteWord(word) + " y");
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_EQ(*got, (std::vector<std::string>{"x", word, "y"})) << word;
  }
}

}  // namespace
}  // namespace rovuduv::pkgtool
