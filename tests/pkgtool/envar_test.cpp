/*
 * Checks how ${NAME} placeholders are expanded in an environment map and in command-line words.
 * ReplaceVar, Replace and Merge follow a value through further placeholders and leave in place
 * what they cannot resolve: unset or empty names, loops, and chains too deep or texts too long.
 * MergeEnvironmentVars inserts a value once without scanning it again, turns unset and empty names
 * into nothing, and fails on a word past its bound. The maps are built from NAME=value entries
 * with NewEnVarFromSlice, and a CaptureSink catches the warnings.
 */
#include "pkgtool/envar.hpp"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkgtool/capture_sink.hpp"

namespace rovuduv::pkgtool {
namespace {

using testing::CaptureSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::WithoutStamp;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NewEnVarFromSliceTest, SplitsAtFirstEqualsLaterEntriesWinAndSkipsEntriesWithoutEquals) {
  Envar env = NewEnVarFromSlice({"X=a=b", "NOEQUALS", "EMPTY=", "SAME=first", "SAME=second"});
  EXPECT_EQ(env.Get("X"), "a=b");
  EXPECT_EQ(env.Get("SAME"), "second");
  EXPECT_EQ(env.Get("NOEQUALS"), "");
  EXPECT_EQ(env.Get("x"), "") << "names compare with letter case";
  EXPECT_THAT(env.Slice(), UnorderedElementsAre("X=a=b", "EMPTY=", "SAME=second"));
  EXPECT_EQ(env.Vars().size(), 3u);
  // Get returns "" for a name that is missing as well as for an empty value, so only the map
  // itself shows that the entry was skipped.
  EXPECT_FALSE(env.Vars().contains("NOEQUALS"));
}

// The label also becomes the name of the test, so labels must stay distinct after their blanks
// have turned into underscores.
struct ExpandCase {
  const char* label;
  std::vector<std::string> env;
  std::string text;
  std::string want;
};

class ReplaceVarTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ReplaceVarTest, Expands) {
  const ExpandCase& c = GetParam();
  Envar env = NewEnVarFromSlice(c.env);
  EXPECT_EQ(ReplaceVar(c.text, env), c.want) << c.label;
}

// A placeholder ends at the first "}" on its line. In "${${A}}" the name is therefore "${A", which
// is unset, and the text stays. For "fan out", B becomes "x-x" and A, two of those, "x-xx-x". In
// "loop below" A comes back to itself through B, so ${A} stays whole and not as "${B}-x". In
// "reaches loop" X is not on the loop itself but leads into it, and ${X} stays too.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceVarTest,
    ::testing::Values(
        ExpandCase{"plain text", {"A=x"}, "no placeholders $A {A}", "no placeholders $A {A}"},
        ExpandCase{"one", {"A=x"}, "${A}", "x"},
        ExpandCase{"repeated", {"A=x"}, "${A}-${A}", "x-x"},
        ExpandCase{"unset stays", {}, "${NOPE}", "${NOPE}"},
        ExpandCase{"empty stays", {"E="}, "a${E}b", "a${E}b"},
        ExpandCase{"empty name", {"A=x"}, "${}", "${}"},
        ExpandCase{"unclosed", {"A=x"}, "${A", "${A"},
        ExpandCase{"not across lines", {"A=x"}, "${A\n}${A}", "${A\n}x"},
        ExpandCase{"shortest run", {"A=x"}, "${${A}}", "${${A}}"},
        ExpandCase{"chain", {"A=${B}", "B=${C}", "C=x"}, "${A}", "x"},
        ExpandCase{"chain reversed", {"C=${B}", "B=${A}", "A=x"}, "[${C}]", "[x]"},
        ExpandCase{"chain to unset", {"A=${B}", "B=${NOPE}"}, "${A}", "${NOPE}"},
        ExpandCase{"literal value", {"A=\\1 $$ & ${"}, "${A}", "\\1 $$ & ${"},
        ExpandCase{"fan out", {"A=${B}${B}", "B=${C}-${C}", "C=x"}, "${A}", "x-xx-x"},
        // A value that refers to itself: the placeholder stays, the rest expands.
        ExpandCase{"self direct", {"PATH=${PATH}:/opt/bin"}, "${PATH}", "${PATH}"},
        ExpandCase{
            "self direct in text", {"PATH=${PATH}:/opt/bin", "C=x"}, "${PATH}/${C}", "${PATH}/x"},
        ExpandCase{"self indirect", {"A=${B}", "B=${A}"}, "${A} ${B}", "${A} ${B}"},
        ExpandCase{"self indirect three", {"A=${B}", "B=${C}", "C=${A}-y"}, "${B}", "${B}"},
        ExpandCase{"loop below", {"A=${B}-${C}", "B=${A}", "C=x"}, "${A}|${C}", "${A}|x"},
        ExpandCase{"reaches loop", {"X=${A}", "A=${B}", "B=${A}", "C=x"}, "${X}${C}", "${X}x"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores: "self direct" becomes
      // "self_direct".
      for (char ch : std::string(info.param.label)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

struct ReplaceCase {
  const char* label;
  std::vector<std::string> env;
  std::vector<std::string> want;
};

TEST(EnvarReplaceTest, ResolvesChainsInAnyOrderAndLeavesLoopsInPlace) {
  // The order of the entries must not matter: M=${A}-${A} comes before A and Z and still becomes
  // "x-x". With a loop between A and B, C leads into it and keeps "${A}", while D, which has
  // nothing to do with it, becomes "e".
  const std::vector<ReplaceCase> cases = {
      {"forward chain", {"A=${B}", "B=${C}", "C=x"}, {"A=x", "B=x", "C=x"}},
      {"backward chain", {"A=x", "B=${A}", "C=${B}"}, {"A=x", "B=x", "C=x"}},
      {"mixed",
       {"M=${A}-${A}", "A=${Z}", "Z=x", "N=${NOPE}"},
       {"M=x-x", "A=x", "Z=x", "N=${NOPE}"}},
      {"self direct", {"PATH=${PATH}:/opt/bin"}, {"PATH=${PATH}:/opt/bin"}},
      {"self indirect", {"A=${B}", "B=${A}"}, {"A=${B}", "B=${A}"}},
      {"loop with bystanders",
       {"A=${B}:a", "B=${A}:b", "C=${A}", "D=${E}", "E=e"},
       {"A=${B}:a", "B=${A}:b", "C=${A}", "D=e", "E=e"}},
  };
  for (const ReplaceCase& c : cases) {
    Envar env = NewEnVarFromSlice(c.env);
    env.Replace();
    EXPECT_THAT(env.Slice(), ::testing::UnorderedElementsAreArray(c.want)) << c.label;
  }
}

TEST(EnvarMergeTest, JobEntriesOverInheritedOnesAndAllValuesExpanded) {
  Envar inherited = NewEnVarFromSlice(
      {"HOME=/home/agent", "PATH=/usr/bin:/bin", "GREETING=hi ${WHO}", "HIDDEN=inherited"});
  Envar job = NewEnVarFromSlice({"TOOLS=${HOME}/bin", "WHO=you", "HIDDEN="});
  // Both maps must be joined before expansion: TOOLS comes from the job and needs the inherited
  // HOME, and GREETING is inherited and needs the job's WHO.
  inherited.Merge(job);
  EXPECT_EQ(inherited.Get("TOOLS"), "/home/agent/bin");
  EXPECT_EQ(inherited.Get("GREETING"), "hi you") << "inherited values are expanded too";
  EXPECT_EQ(inherited.Get("HIDDEN"), "") << "an empty job value hides the inherited one";
  EXPECT_EQ(inherited.Get("PATH"), "/usr/bin:/bin");
}

// The job's PATH=${PATH}:/opt/bin over the agent's PATH: the placeholder stands for the
// value it replaces, as in a shell assignment.
TEST(EnvarMergeTest, OwnNameInJobValueTakesTheInheritedValue) {
  Envar inherited = NewEnVarFromSlice({"PATH=/usr/bin:/bin"});
  // PATH takes the old value for its own placeholder. MORE sees the new PATH, not the inherited
  // one, so it holds /opt/bin as well.
  inherited.Merge(NewEnVarFromSlice({"PATH=${PATH}:/opt/bin", "MORE=${PATH}:/x"}));
  EXPECT_EQ(inherited.Get("PATH"), "/usr/bin:/bin:/opt/bin");
  EXPECT_EQ(inherited.Get("MORE"), "/usr/bin:/bin:/opt/bin:/x");
}

TEST(EnvarMergeTest, OwnNameWithoutEarlierValueStaysInPlace) {
  Envar inherited = NewEnVarFromSlice({"HOME=/h", "EMPTY="});
  // An earlier value that is empty counts as none, so EMPTY keeps its placeholder just as PATH
  // does.
  inherited.Merge(NewEnVarFromSlice({"PATH=${PATH}:/opt/bin", "EMPTY=${EMPTY}x"}));
  EXPECT_EQ(inherited.Get("PATH"), "${PATH}:/opt/bin");
  EXPECT_EQ(inherited.Get("EMPTY"), "${EMPTY}x");
}

TEST(EnvarMergeTest, IndirectLoopStaysInPlaceEvenOverInheritedValues) {
  Envar inherited = NewEnVarFromSlice({"A=old-a", "B=old-b", "C=c"});
  // Only a name inside its own value takes the inherited text. Here each name reaches itself
  // through the other, so old-a and old-b are not used; ${C} lies outside the loop and still
  // expands.
  inherited.Merge(NewEnVarFromSlice({"A=${B}", "B=${A}/${C}"}));
  EXPECT_EQ(inherited.Get("A"), "${B}");
  EXPECT_EQ(inherited.Get("B"), "${A}/c");
}

// A inserts B 64 times, B inserts C 64 times, ...: the full text would be 64^5 bytes long.
TEST(ExpansionBoundsTest, ExponentialFanOutIsRefusedNotExpanded) {
  Envar env = NewEnVarFromSlice({"A=" + Repeat("${B}", 64), "B=" + Repeat("${C}", 64),
                                 "C=" + Repeat("${D}", 64), "D=" + Repeat("${E}", 64),
                                 "E=" + Repeat("x", 64)});
  EXPECT_EQ(ReplaceVar("<${A}>", env), "<${A}>");
  // D is 64 times E, and E is 64 bytes long: 4096 bytes. C would already be 64 times that, 262144
  // bytes.
  EXPECT_EQ(ReplaceVar("${D}", env), Repeat("x", 64 * 64)) << "small fan-out still expands";
  env.Replace();
  for (const auto& [name, value] : env.Vars()) {
    EXPECT_LE(value.size(), kMaxExpandedLength) << name;
  }
  // The refused value is left as its 64 placeholders, not cut off or half expanded.
  EXPECT_EQ(env.Get("A"), Repeat("${B}", 64));
}

TEST(ExpansionBoundsTest, ReplacementBeyondTheLengthLimitLeavesThePlaceholder) {
  const std::string big(100 * 1024, 'a');
  Envar env = NewEnVarFromSlice({"BIG=" + big});
  EXPECT_EQ(ReplaceVar("${BIG}", env), big);
  // 102400 bytes fit and 204800 do not. The bound is checked at each replacement, so the first
  // copy stays in the result and only the second placeholder is left.
  EXPECT_EQ(ReplaceVar("${BIG}${BIG}", env), big + "${BIG}");
}

// Builds V0=${V1}, V1=${V2} and so on up to V<length>=end. For a length of 2 that is V0=${V1},
// V1=${V2}, V2=end. Doubled braces in the format string give single ones.
Envar Chain(int length) {
  std::vector<std::string> entries;
  for (int i = 0; i < length; ++i) entries.push_back(fmt::format("V{}=${{V{}}}", i, i + 1));
  entries.push_back(fmt::format("V{}=end", length));
  return NewEnVarFromSlice(entries);
}

TEST(ExpansionBoundsTest, VeryLongChainEndsWithoutExhaustingTheStack) {
  const Envar env = Chain(50000);
  EXPECT_EQ(ReplaceVar("${V0}", env), "${V0}") << "chains deeper than 64 are not followed";
  // Ten links before the end, so within the depth that is followed.
  EXPECT_EQ(ReplaceVar("${V49990}", env), "end");
}

TEST(ExpansionBoundsTest, ReplaceOverALongChainResolvesTheShallowEnd) {
  Envar env = Chain(1000);
  env.Replace();
  // V999 is one link from the end and V950 fifty, both within 64. V0 is a thousand links away and
  // keeps its own value, although entries nearer the end were resolved.
  EXPECT_EQ(env.Get("V999"), "end");
  EXPECT_EQ(env.Get("V950"), "end");
  EXPECT_EQ(env.Get("V0"), "${V1}");
}

TEST(MergeEnvironmentVarsTest, ExpandsOneLevelAndWarnsForEmptyNames) {
  CaptureSink sink;
  Envar env = NewEnVarFromSlice({"U=user", "P=p@ss", "A=${U}", "E="});
  // A word that becomes empty stays in the list as an empty argument, so the words keep their
  // positions. ${A} gives "${U}" and goes no further. NOPE and E each bring a warning, while
  // TESSEL_X vanishes without one.
  const std::vector<std::string> got = *MergeEnvironmentVars(
      {"-u", "${U}:${P}", "${NOPE}", "x${TESSEL_X}y", "${A}", "${E}", "plain", "${U}${U}"}, env);
  EXPECT_THAT(got, ElementsAre("-u", "user:p@ss", "", "xy", "${U}", "", "plain", "useruser"));

  std::vector<std::string> warnings;
  for (const std::string& line : sink.Writes(logging::Stream::Out)) {
    warnings.push_back(WithoutStamp(line));
  }
  EXPECT_THAT(warnings, ElementsAre("KODO WARNING: the environment variable 'NOPE' is empty\n",
                                    "KODO WARNING: the environment variable 'E' is empty\n"));
  EXPECT_THAT(sink.Writes(logging::Stream::Err), IsEmpty());
}

TEST(MergeEnvironmentVarsTest, InsertedValuesAreNotScannedAgain) {
  CaptureSink sink;
  Envar env = NewEnVarFromSlice({"A=${B}", "B=b"});
  // The ${B} that came out of A stays, while the ${B} written in the word itself becomes "b". An
  // unclosed placeholder is plain text.
  EXPECT_THAT(*MergeEnvironmentVars({"${A}${B}", "${A"}, env), ElementsAre("${B}b", "${A"));
  EXPECT_THAT(*MergeEnvironmentVars({}, env), IsEmpty());
}

}  // namespace
}  // namespace rovuduv::pkgtool

namespace rovuduv::pkgtool {
namespace {

// A word that would outgrow the bound fails the expansion; one just within it passes.
TEST(MergeEnvironmentVarsTest, WordPastTheBoundFailsInsteadOfKeepingThePlaceholder) {
  CaptureSink sink;
  const std::string big(100 * 1024, 'a');
  Envar env = NewEnVarFromSlice({"BIG=" + big, "SMALL=s"});
  auto fits = MergeEnvironmentVars({"${SMALL}", "${BIG}"}, env);
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_THAT(*fits, ElementsAre("s", big));
  // One copy of BIG is 102400 bytes and fits; the second brings the word to 204801. The whole call
  // then fails, so the good first word is not returned either.
  auto over = MergeEnvironmentVars({"${SMALL}", "x${BIG}${BIG}"}, env);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "the command-line word with ${BIG} expands past 131072 bytes");
}

}  // namespace
}  // namespace rovuduv::pkgtool
