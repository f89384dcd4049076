/*
 * Checks that secrets are replaced by "xxx", in whole texts and in text that arrives in pieces.
 * SecretList puts the secrets in order, and MaskAll or a StreamMasker then scans with that list. A
 * StreamMasker keeps back an end of the text that may begin a secret until later text decides it,
 * so Finish must follow the last Push.
 */
#include "pkgtool/masker.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuduv::pkgtool {
namespace {

using ::testing::ElementsAre;

struct MaskCase {
  std::string text;
  std::vector<std::string> secrets;
  std::string want;
};

// Expected texts written by hand.
const std::vector<MaskCase>& Cases() {
  // Matches are taken from the left and do not overlap: "aaa" with "aa" gives "xxx" and a single
  // "a". In "ababac" the try at the first letter fails, and the search must go on two letters
  // later to find "abac". In "xsecretx" the outer letters stay, which makes five x in a row.
  static const std::vector<MaskCase> cases = {
      {"no secret here", {"pa ss"}, "no secret here"},
      {"-u me:pa ss pkg", {"pa ss"}, "-u me:xxx pkg"},
      {"abcabcab", {"abcab"}, "xxxcab"},
      {"aaaa", {"aa"}, "xxxxxx"},
      {"aaa", {"aa"}, "xxxa"},
      {"ababac", {"abac"}, "abxxx"},
      {"xsecretx secret", {"secret", "sec"}, "xxxxx xxx"},
      {"sec secret", {"sec", "secret"}, "xxx xxx"},
      {"line one\nkey\nline two", {"one\nkey"}, "line xxx\nline two"},
      {"tail ab", {"abc"}, "tail ab"},
      {"p4ss", {}, "p4ss"},
      {"q'\"\\;&|", {"'\"\\;&|"}, "qxxx"},
  };
  return cases;
}

TEST(StreamMaskerTest, WholeTextTable) {
  for (const MaskCase& c : Cases()) {
    EXPECT_EQ(MaskAll(c.text, SecretList(c.secrets)), c.want) << c.text;
  }
}

// Every way of cutting the text into two or three pieces gives the same result as the
// whole text: secrets that straddle a cut are still found.
TEST(StreamMaskerTest, PiecesGiveTheSameTextWhereverTheyAreCut) {
  for (const MaskCase& c : Cases()) {
    const std::vector<std::string> secrets = SecretList(c.secrets);
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      // Starting j at i and letting both reach the end includes empty pieces. Each cut gets a new
      // masker, as one carries held text from push to push.
      for (std::size_t j = i; j <= c.text.size(); ++j) {
        StreamMasker m(secrets);
        std::string out;
        m.Push(std::string_view(c.text).substr(0, i), out);
        m.Push(std::string_view(c.text).substr(i, j - i), out);
        m.Push(std::string_view(c.text).substr(j), out);
        m.Finish(out);
        EXPECT_EQ(out, c.want) << c.text << " cut at " << i << "," << j;
      }
    }
  }
}

TEST(StreamMaskerTest, HoldsBackOnlyWhatMayBeginASecret) {
  StreamMasker m(SecretList({"s3cr3t"}));
  std::string out;
  m.Push("line one\n", out);
  EXPECT_EQ(out, "line one\n") << "a finished line is not delayed";
  m.Push("then s3c", out);
  // "s3c" may still become the secret, so it is held; the next piece completes it.
  EXPECT_EQ(out, "line one\nthen ");
  m.Push("r3t!\n", out);
  m.Finish(out);
  EXPECT_EQ(out, "line one\nthen xxx!\n");
}

TEST(SecretListTest, LongestFirstWithoutEmptiesOrDuplicates) {
  // Longest first, so that "sec" cannot mask only the front of "secret".
  EXPECT_THAT(SecretList({"ab", "", "abcd", "ab", "xyz"}), ElementsAre("abcd", "xyz", "ab"));
}

}  // namespace
}  // namespace rovuduv::pkgtool
