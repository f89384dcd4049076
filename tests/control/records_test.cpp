#include "control/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.hpp"
#include "jobs/stored_result.hpp"
#include "support/signer.hpp"
#include "testing/signed_example.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::control {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

jobs::JobResult SampleResult() {
  jobs::JobResult r;
  r.JobId = 42;
  r.Success = false;
  r.Log = "a <b> & c";
  r.Err = "exit 2";
  r.Time =
      json::ZonedTime::FromUtc(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                   std::chrono::hours{10} + std::chrono::nanoseconds{500000000},
                               2 * 3600);
  return r;
}

TEST(PingRequestTest, BodyIsCompactUnescapedWithNewline) {
  PingRequest req;
  req.Result = SampleResult();
  auto bytes = req.Bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "{\"result\":" + jobs::ToJson(SampleResult(), json::Escape::None) + "}\n");
  EXPECT_THAT(*bytes, HasSubstr("\"Log\":\"a <b> & c\""));
  EXPECT_THAT(*bytes, StartsWith("{\"result\":{\"JobId\":42,\"Success\":false,"));
}

// A stored result sent from its file: the same bytes as the body of the record in memory,
// the log's escapes rewritten to the request form. Expected texts written by hand.
TEST(PingRequestTest, StoredResultIsStreamedFromItsFile) {
  rovuduv::testing::TempDir dir;
  const std::string unitFile = "\\u003cb\\u003e \\u0026 \\ud83d\\ude00 \xc3\xa9\\n\\\"\\/";
  const std::string unitBody = "<b> & \xf0\x9f\x98\x80 \xc3\xa9\\n\\\"/";
  for (size_t copies : {size_t{1}, size_t{20000}}) {
    std::string logFile, logBody;
    for (size_t i = 0; i < copies; ++i) {
      logFile += unitFile;
      logBody += unitBody;
    }
    const std::string path = dir.path() + "/job_42.result";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << R"({"JobId":42,"Success":false,"Log":")" << logFile
        << R"(","Err":"exit \u003c2","Time":"2024-03-05T12:00:00.50+02:00"})";
    auto stored = jobs::ScanResultFile(path);
    ASSERT_TRUE(stored.ok()) << stored.message();
    PingRequest req;
    req.Result = *stored;
    auto reader = req.Reader();
    ASSERT_TRUE(reader.ok()) << reader.message();
    std::string body;
    char buf[777];
    for (;;) {
      auto n = (*reader)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.message();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    const std::string want = R"({"result":{"JobId":42,"Success":false,"Log":")" + logBody +
                             R"(","Err":"exit <2","Time":"2024-03-05T12:00:00.5+02:00"}})" + "\n";
    EXPECT_EQ((*reader)->size(), want.size());
    EXPECT_TRUE(body == want) << body.substr(0, 200);
    auto bytes = req.Bytes();
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == want);
  }
}

TEST(CveRequestTest, ReportTravelsAsBase64) {
  CveRequest req;
  req.HostUUID = "host-<1>";
  req.Report = std::string("{\"cve\":\"x\"}\0\xff", 13);
  auto bytes = req.Bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\"host_uuid\":\"host-<1>\",\"report\":\"" + Base64Encode(req.Report) + "\"}\n");

  CveRequest empty;
  EXPECT_EQ(*empty.Bytes(), "{\"host_uuid\":\"\",\"report\":\"\"}\n");
}

TEST(CveRequestTest, ExactBytesWrittenByHand) {
  CveRequest req;
  req.HostUUID = "a\"b\\c<&>";
  req.Report = std::string("foob\0\xfb\xff", 7);
  auto bytes = req.Bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "{\"host_uuid\":\"a\\\"b\\\\c<&>\",\"report\":\"Zm9vYgD7/w==\"}\n");
}

TEST(EnvelopeTest, CanonicalTextOfAnEmptyJob) {
  PingResponseEnvelope env;
  env.Command.JobId = 7;
  env.Interval = 60'000'000'000;
  auto text = testing::CanonicalEnvelopeText(env);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, ::rovuduv::testing::kJob7CanonicalText);
}

TEST(EnvelopeTest, CompactFormEscapesHtmlForSigningOnly) {
  PingResponseEnvelope env;
  env.Command.Package = "a<b>&c";
  env.Interval = -1;
  EXPECT_THAT(ToJson(env), HasSubstr("a\\u003cb\\u003e\\u0026c"));
  EXPECT_THAT(ToJson(env), HasSubstr("\"interval\":-1}"));
  EXPECT_THAT(ToJson(env, json::Escape::None), HasSubstr("a<b>&c"));
}

TEST(PingResponseTest, ReadsTolerantly) {
  auto r = ParsePingResponse(R"({"SIGNATURE":"c2ln","Extra":[1,2],
      "Envelope":{"VALUE":{"JOB_ID":9,"package":"pkg","Function":"fn"},"Interval":15000000000,
                  "unknown":{"deep":true}}})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->Signature, "c2ln");
  EXPECT_EQ(r->Envelope.Command.JobId, 9);
  EXPECT_EQ(r->Envelope.Command.Package, "pkg");
  EXPECT_EQ(r->Envelope.Command.Function, "fn");
  EXPECT_EQ(r->Envelope.Interval, 15'000'000'000);

  auto empty = ParsePingResponse("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Envelope.Command.JobId, 0);
  EXPECT_EQ(empty->Envelope.Interval, 0);
  EXPECT_TRUE(ParsePingResponse("null").ok());
  auto nulls = ParsePingResponse(R"({"signature":null,"envelope":{"value":null,"interval":null}})");
  ASSERT_TRUE(nulls.ok()) << nulls.message();
}

class UnreadableReplyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadableReplyTest, WrongKindsMakeTheWholeReplyUnreadable) {
  EXPECT_FALSE(ParsePingResponse(GetParam()).ok()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableReplyTest,
                         ::testing::Values("", "DECOMMISSIONED", "[]", "\"text\"",
                                           R"({"signature":5})", R"({"envelope":{"interval":1.5}})",
                                           R"({"envelope":{"interval":"60"}})",
                                           R"({"envelope":{"interval":6e10}})",
                                           R"({"envelope":{"value":{"job_id":"7"}}})",
                                           R"({"envelope":{"value":{"job_id":7.0}}})",
                                           R"({"envelope":{"value":[]}})", R"({"envelope":[]})",
                                           R"({"envelope":{"interval":99999999999999999999}})",
                                           R"({"signature":"a"} trailing)"));

}  // namespace
}  // namespace rovuduv::control
