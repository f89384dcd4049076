/*
 * Checks how a job's command record is turned into JSON and back, and what it hands to the shell.
 * Writing is held to exact text, while reading is lenient about the case of keys, unknown members
 * and null, but strict about the kind of each value. The later tests cover the environment list
 * and the two printed listings, where variables appear openly and secrets are masked.
 */
#include "jobs/cmd_info.hpp"

#include <gtest/gtest.h>

namespace rovuduv::jobs {
namespace {

// Fills the records by position, so the values depend on the order of their fields. S2 and V2
// leave fields empty to show which keys are then dropped: a secret loses its value and a required
// of false, a variable loses value and default but keeps required and type.
CmdInfo FullCommand() {
  CmdInfo c;
  c.JobId = 42;
  c.Package = "pkg";
  c.Function = "fn";
  c.Verbose = true;
  c.Runtime = false;
  c.Input.emplace();
  c.Input->File.push_back({"f", "d", "/p", "content"});
  c.Input->Secret.push_back({"S1", "sd", "sv", true});
  c.Input->Secret.push_back({"S2", "", "", false});
  c.Input->Var.push_back({"V1", "vd", false, "string", "vv", "dv"});
  c.Input->Var.push_back({"V2", "", true, "", "", ""});
  return c;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct WriteCase {
  const char* name;
  CmdInfo cmd;
  const char* json;
};

class CmdInfoWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CmdInfoWrite, WritesExactCompactForm) { EXPECT_EQ(ToJson(GetParam().cmd), GetParam().json); }

CmdInfo WithPackage(std::string package) {
  CmdInfo c;
  c.JobId = 1;
  c.Package = std::move(package);
  return c;
}

// An input that is present but empty is written as {}, whereas an absent one leaves out the key
// altogether.
CmdInfo WithEmptyInput() {
  CmdInfo c;
  c.JobId = -5;
  c.Input.emplace();
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CmdInfoWrite,
    ::testing::Values(
        WriteCase{"NoInputOmitsInputKey", CmdInfo{},
                  R"({"job_id":0,"package":"","function":"","verbose":false,"runtime":false})"},
        WriteCase{
            "EmptyInputIsEmptyObject", WithEmptyInput(),
            R"({"job_id":-5,"package":"","function":"","verbose":false,"runtime":false,"input":{}})"},
        WriteCase{
            "FullRecordKeysInFieldOrder", FullCommand(),
            R"({"job_id":42,"package":"pkg","function":"fn","verbose":true,"runtime":false,)"
            R"("input":{"file":[{"Name":"f","Description":"d","Path":"/p","Content":"content"}],)"
            R"("secret":[{"name":"S1","description":"sd","value":"sv","required":true},)"
            R"({"name":"S2","description":""}],)"
            R"("var":[{"name":"V1","description":"vd","required":false,"type":"string","value":"vv","default":"dv"},)"
            R"({"name":"V2","description":"","required":true,"type":""}]}})"},
        WriteCase{
            "HtmlCharactersEscaped", WithPackage("a<b>&c"),
            R"({"job_id":1,"package":"a\u003cb\u003e\u0026c","function":"","verbose":false,"runtime":false})"},
        WriteCase{
            "ControlAndSeparatorCharacters", WithPackage("q\"\\\n\r\t\x01\u2028\xff"),
            R"({"job_id":1,"package":"q\"\\\n\r\t\u0001\u2028\ufffd","function":"","verbose":false,"runtime":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CmdInfoRead, RoundTripsTheFullRecord) {
  const std::string text = ToJson(FullCommand());
  auto read = ParseCmdInfo(text);
  ASSERT_TRUE(read.ok()) << read.message();
  // Comparing the text written again covers all the fields at once, including the keys that are
  // left out when empty.
  EXPECT_EQ(ToJson(*read), text);
}

TEST(CmdInfoRead, KeysInAnyCaseUnknownIgnoredNullLeavesEmpty) {
  // Null is accepted at each level here: for a plain member, for a secret's flag and for a whole
  // list. Unknown members are ignored inside a file entry as well as at the top.
  auto read =
      ParseCmdInfo(R"({"JOB_ID":7,"Package":"p","FUNCTION":null,"Verbose":true,"extra":[1,2],)"
                   R"("input":{"FILE":[{"name":"n","content":"c","size":3}],)"
                   R"("Secret":[{"NAME":"S","Value":"v","Required":null}],"VAR":null}})");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->JobId, 7);
  EXPECT_EQ(read->Package, "p");
  EXPECT_EQ(read->Function, "");
  EXPECT_TRUE(read->Verbose);
  ASSERT_TRUE(read->Input.has_value());
  // A file read with lower-case keys is written back with the field names as keys.
  EXPECT_EQ(ToJson(*read),
            R"({"job_id":7,"package":"p","function":"","verbose":true,"runtime":false,"input":{)"
            R"("file":[{"Name":"n","Description":"","Path":"","Content":"c"}],)"
            R"("secret":[{"name":"S","description":"","value":"v"}]}})");
}

TEST(CmdInfoRead, NullInputIsAbsent) {
  auto read = ParseCmdInfo(R"({"job_id":1,"input":null})");
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->Input.has_value());
}

// Order decides, not the spelling: the second key wins although the first one matches the usual
// form exactly.
TEST(CmdInfoRead, LastOfCaseVariantKeysWins) {
  auto read = ParseCmdInfo(R"({"package":"a","PACKAGE":"b"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Package, "b");
}

class CmdInfoUnreadable : public ::testing::TestWithParam<const char*> {};

// One bad value deep inside an entry fails the whole parse; no partly filled record is returned.
TEST_P(CmdInfoUnreadable, WrongKindMakesWholeRecordUnreadable) {
  EXPECT_FALSE(ParseCmdInfo(GetParam()).ok()) << GetParam();
}

// The job number must be written as an integer: 7.0 and 1e2 are refused although their values are
// whole. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. An array for
// input is an error, whereas null would mean absent.
INSTANTIATE_TEST_SUITE_P(Table, CmdInfoUnreadable,
                         ::testing::Values(R"({"job_id":7.0})", R"({"job_id":1e2})",
                                           R"({"job_id":"7"})", R"({"job_id":9223372036854775808})",
                                           R"({"verbose":"true"})", R"({"runtime":1})",
                                           R"({"package":3})", R"({"input":[]})",
                                           R"({"input":{"var":{}}})", R"({"input":{"secret":[1]}})",
                                           R"({"input":{"var":[{"required":"yes"}]}})",
                                           R"({"input":{"file":[{"Content":false}]}})", R"([])",
                                           R"("x")", "", "not json", R"({"job_id":1)"));

TEST(CmdInfoRead, DecodingErrorDoesNotQuoteTheInput) {
  // The text breaks off inside a secret's value, so an error that quoted the place where parsing
  // stopped would expose the secret.
  auto read = ParseCmdInfo(R"({"job_id":1,"input":{"secret":[{"value":"hunter2)");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message().find("hunter2"), std::string::npos) << read.message();
}

TEST(CmdInfoEnv, VariablesThenSecretsAsTheyAre) {
  CmdInfo c;
  c.Input.emplace();
  c.Input->Secret.push_back({"S", "", "s=1", false});
  c.Input->Var.push_back({" V ", "", true, "", "", "dflt"});
  c.Input->Var.push_back({"X", "", false, "", "a=b", ""});
  c.Input->File.push_back({"F", "", "", "c"});
  // Variables come first although the secret was added before them. Names keep their spaces and
  // values their equals signs. The empty required variable is passed as empty: its default is not
  // filled in, and files are not listed.
  EXPECT_EQ(c.Env(), (std::vector<std::string>{" V =", "X=a=b", "S=s=1"}));
  EXPECT_TRUE(CmdInfo{}.Env().empty());
}

TEST(CmdInfoListings, ShowVariablesAndMaskEverySecret) {
  CmdInfo c;
  c.Input.emplace();
  c.Input->Var.push_back({"A", "", false, "", "1", ""});
  c.Input->Var.push_back({"B", "", false, "", "", "d"});
  c.Input->Secret.push_back({"P", "", "hunter2", false});
  c.Input->Secret.push_back({"Q", "", "", false});
  // B shows an empty value, not its default d.
  EXPECT_EQ(c.PrintInputVars(),
            "input variables passed to the shell\nstart >>\n  A=1\n  B=\n<< end\n");
  // The empty secret Q gets the same xxx as P, so the listing doesn't reveal which secrets have a
  // value.
  EXPECT_EQ(c.PrintInputSecrets(),
            "input secrets passed to the shell\nstart >>\n  P=xxx\n  Q=xxx\n<< end\n");
}

// Without any input the opening and closing lines are still printed, so both listings keep their
// form.
TEST(CmdInfoListings, AbsentInputHoldsFixedLinesOnly) {
  EXPECT_EQ(CmdInfo{}.PrintInputVars(), "input variables passed to the shell\nstart >>\n<< end\n");
  EXPECT_EQ(CmdInfo{}.PrintInputSecrets(), "input secrets passed to the shell\nstart >>\n<< end\n");
}

}  // namespace
}  // namespace rovuduv::jobs
