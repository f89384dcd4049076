/*
 * Checks the JSON form of a job result in both directions, and the time format inside it. ToJson
 * is compared with exact text, since that is what gets stored, while ParseJobResult is tried on
 * its own output, on looser input and on input it has to refuse. The Rfc3339 table tests the time
 * reader and writer apart from the rest.
 */
#include "jobs/job_result.hpp"

#include <gtest/gtest.h>

namespace rovuduv::jobs {
namespace {

using namespace std::chrono;

// The instant is passed as UTC, 11:00:00.5, and the offset of 3600 seconds is what makes it print
// as 12:00:00.5+01:00.
json::ZonedTime May6Noon() {
  // 2024-05-06 12:00:00.5 in a zone one hour east of UTC.
  return json::ZonedTime::FromUtc(sys_days{2024y / May / 6} + 11h + 500ms, 3600);
}

TEST(JobResultJson, StoredFormIsExact) {
  JobResult r{3, true, "", "", May6Noon()};
  EXPECT_EQ(ToJson(r),
            R"({"JobId":3,"Success":true,"Log":"","Err":"","Time":"2024-05-06T12:00:00.5+01:00"})");
}

TEST(JobResultJson, EscapingFollowsTheChosenForm) {
  JobResult r{-1, false, "<a>&\n", "e\"", json::ZonedTime{}};
  EXPECT_EQ(ToJson(r), R"({"JobId":-1,"Success":false,"Log":"\u003ca\u003e\u0026\n","Err":"e\"",)"
                       R"("Time":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(
      ToJson(r, json::Escape::None),
      R"({"JobId":-1,"Success":false,"Log":"<a>&\n","Err":"e\"","Time":"1970-01-01T00:00:00Z"})");
}

TEST(JobResultJson, ReadsBackWhatItWrites) {
  JobResult r{9, false, "log", "err", May6Noon()};
  auto back = ParseJobResult(ToJson(r));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->JobId, 9);
  EXPECT_FALSE(back->Success);
  EXPECT_EQ(back->Log, "log");
  EXPECT_EQ(back->Err, "err");
  EXPECT_EQ(back->Time, r.Time);
  // Comparing the written forms as well covers the time's offset as it is printed.
  EXPECT_EQ(ToJson(*back), ToJson(r));
}

TEST(JobResultJson, ReadingIsCaseInsensitiveAndIgnoresUnknownKeys) {
  // The keys differ in case from the fields they fill, `extra` matches no field, and the missing
  // Err is no error.
  auto back = ParseJobResult(
      R"({"jobid":4,"SUCCESS":true,"log":"l","extra":1,"time":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->JobId, 4);
  EXPECT_TRUE(back->Success);
  EXPECT_EQ(back->Log, "l");
  EXPECT_EQ(json::FormatTime(back->Time), "2024-01-02T03:04:05Z");
}

// A missing Time reads as year 1, whereas a default-built ZonedTime is written as 1970, so the two
// must not be taken for the same "no time" value.
TEST(JobResultJson, AbsentTimeIsTheZeroTime) {
  auto back = ParseJobResult(R"({"JobId":4})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::FormatTime(back->Time), "0001-01-01T00:00:00Z");
}

class JobResultUnreadable : public ::testing::TestWithParam<const char*> {};

TEST_P(JobResultUnreadable, Refused) {
  EXPECT_FALSE(ParseJobResult(GetParam()).ok()) << GetParam();
}

// The rows cover empty and cut-off text, JSON that is not an object (`[]`, `null`), values of the
// wrong type, such as 3.5 for the integer id, and times that do not parse: 30 February, a missing
// zone, and a decimal point without digits.
INSTANTIATE_TEST_SUITE_P(Table, JobResultUnreadable,
                         ::testing::Values("", "{", "[]", R"({"JobId":"3"})", R"({"JobId":3.5})",
                                           R"({"Success":"true"})", R"({"Time":5})",
                                           R"({"Time":"yesterday"})",
                                           R"({"Time":"2024-02-30T00:00:00Z"})",
                                           R"({"Time":"2024-05-06T12:00:00"})",
                                           R"({"Time":"2024-05-06T12:00:00.+01:00"})", "null"));

// The result file's scan refuses a NUL byte after the object; the whole-text reader agrees.
TEST(JobResultJson, ANulByteAfterTheObjectIsRefused) {
  // The object is 27 characters long, so the NUL stands at column 28, the one named in the message
  // below. It is appended as a char because a string literal converted to std::string would end at
  // it.
  const std::string text = std::string(R"({"JobId":27,"Success":true})") + '\0' + "junk";
  auto r = ParseJobResult(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "[json.exception.parse_error.101] parse error at line 1, column 28: syntax error while "
            "parsing value - invalid literal");
}

// offset counts seconds east of UTC: -05:30 is -(5 * 3600 + 30 * 60) = -19800.
struct TimeCase {
  const char* text;
  int offset;
};

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, RoundTripsThroughFormatTime) {
  auto t = json::ParseRfc3339(GetParam().text);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->offset_seconds, GetParam().offset);
  // The text has to come back exactly, so `.5` must not grow trailing zeros, nine digits must
  // survive, and a zero offset is written as `Z`.
  EXPECT_EQ(json::FormatTime(*t), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Rfc3339,
                         ::testing::Values(TimeCase{"2024-05-06T12:00:00.5+01:00", 3600},
                                           TimeCase{"2024-05-06T12:00:00.123456789Z", 0},
                                           TimeCase{"1999-12-31T23:59:59-05:30", -19800},
                                           TimeCase{"0001-01-01T00:00:00Z", 0}));

}  // namespace
}  // namespace rovuduv::jobs
