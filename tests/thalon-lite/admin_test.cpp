/*
 * Checks the operator side of thalon-lite in separate layers: the request service, the text
 * formatting, the parsing of NAME=value arguments and the admin socket. The service tests hand
 * JSON text straight to the service and then look into the store it works on, so a reply and its
 * lasting effect are checked together. Clock and id source are passed in by the fixture, which
 * lets these tests expect exact values. The formatting and argument tests need neither store nor
 * server, and the socket test uses an echo handler in place of the service.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "admin/commands.hpp"
#include "admin/format.hpp"
#include "admin/service.hpp"
#include "admin/socket.hpp"
#include "store/store.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace thalonlite::admin {
namespace {

using json = nlohmann::ordered_json;
using rovuduv::testing::TempDir;

// Members are destroyed in reverse order of declaration: the service goes before the store it
// refers to, and the store before the folder that holds its file. Keep dir_ first and service_
// after store_.
class AdminServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_ / "store.db");
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(*s);
    // The clock stands still at 86,400,000 ms, one day after the epoch, so a job made here is
    // created at 1970-01-02T00:00:00Z. Ids count up from uuid-1 in the order they are asked for.
    service_ = std::make_unique<AdminService>(
        *store_, ServerFacts{"http://127.0.0.1:9", "KEY"}, [] { return int64_t{86'400'000}; },
        [this] { return "uuid-" + std::to_string(++uuids_); });
  }

  json Do(const json& request) { return json::parse(service_->Handle(request.dump())); }

  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<AdminService> service_;
  int uuids_ = 0;
};

TEST_F(AdminServiceTest, EnrollRegistersAHostAndHandsOutItsIdentity) {
  json r = Do({{"op", "enroll"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(
      r["data"],
      json({{"host_uuid", "uuid-1"}, {"thalon_uri", "http://127.0.0.1:9"}, {"verify_key", "KEY"}}));
  // A "uri" in the request takes the place of the server's own address in the identity. This
  // second enrolment adds a second host, hence the two hosts below.
  r = Do({{"op", "enroll"}, {"uri", "https://cp.example:8443"}});
  EXPECT_EQ(r["data"]["thalon_uri"], "https://cp.example:8443");
  EXPECT_EQ(store_->Hosts()->size(), 2u);
}

TEST_F(AdminServiceTest, QueuedJobsAreListedWithoutSecretValues) {
  ASSERT_TRUE(store_->AddHost("h1", 0).ok());
  json r = Do({{"op", "job_add"},
               {"host", "h1"},
               {"package", "demo"},
               {"function", "secret"},
               {"vars", json::array({json::array({"GREETING", "hi"})})},
               {"secrets", json::array({json::array({"DEMO_SECRET", "hunter2-value"})})},
               {"verbose", true}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["data"]["id"], 1);
  // The raw reply is searched before it is parsed, so the secret's value would be noticed in
  // whatever field it turned up.
  const std::string listing = service_->Handle(R"({"op":"jobs","host":"h1"})");
  EXPECT_EQ(listing.find("hunter2-value"), std::string::npos) << listing;
  json jobs = json::parse(listing)["data"];
  ASSERT_EQ(jobs.size(), 1u);
  // Secrets are listed by name alone. Variables went in as an array of pairs and come back as an
  // object of names and values.
  EXPECT_EQ(jobs[0]["secrets"], json::array({"DEMO_SECRET"}));
  EXPECT_EQ(jobs[0]["vars"], json({{"GREETING", "hi"}}));
  EXPECT_EQ(jobs[0]["state"], "queued");
  EXPECT_EQ(jobs[0]["created"], "1970-01-02T00:00:00Z");
  // Null keeps "no result yet" apart from false, which means the job failed.
  EXPECT_TRUE(jobs[0]["success"].is_null());
}

TEST_F(AdminServiceTest, BadRequestsAreRefusedWithAReason) {
  ASSERT_TRUE(store_->AddHost("h1", 0).ok());
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"nonsense", "bad request: "},
      {"[]", "bad request: not a JSON object"},
      {R"({"op":"fly"})", "bad request: unknown operation \"fly\""},
      {R"({"op":"job_add","host":"h1","function":"f"})", "bad request: missing \"package\""},
      {R"({"op":"job_add","host":"h1","package":"","function":"f"})",
       "bad request: package and function must not be empty"},
      {R"({"op":"job_add","host":"h1","package":"p","function":"f","vars":[["=x","1"]]})",
       "bad request: bad name \"=x\" in \"vars\""},
      {R"({"op":"job_add","host":"h1","package":"p","function":"f","runtime":"yes"})",
       "bad request: \"runtime\" is not true or false"},
      {R"({"op":"job_add","host":"h9","package":"p","function":"f"})", "unknown host h9"},
      {R"({"op":"interval","seconds":0})",
       "bad request: \"seconds\" must be a whole number from 1 to 86400"},
      {R"({"op":"interval","seconds":1.5})",
       "bad request: \"seconds\" must be a whole number from 1 to 86400"},
      {R"({"op":"decommission"})", "bad request: missing \"host\""},
      {R"({"op":"decommission","host":"h9"})", "unknown host h9"},
  };
  for (const auto& c : cases) {
    json r = json::parse(service_->Handle(c.request));
    EXPECT_FALSE(r["ok"].get<bool>()) << c.request;
    // With a start position of 0, rfind can match at the beginning alone, so this is a prefix
    // test. The "nonsense" case needs that: the text after "bad request: " is left open there.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.request << " -> " << r["error"];
  }
  // A refused request must leave no trace: no job is queued, and the interval still has the 15
  // seconds of a store where none was set.
  EXPECT_TRUE(store_->Jobs("")->empty());
  EXPECT_EQ(*store_->Interval(), 15);
}

TEST(AdminFormatTest, JobsTableShowsStateSuccessTimeAndOneLineOfLog) {
  // Job 1 has a log of two lines, which share one cell joined by " | ". Job 12 has an empty log,
  // so its error fills the LOG column, and its send_count of 2 adds "(2x)" to the time. Job 13 has
  // no result, and its null or absent fields show as "-".
  const json jobs = json::parse(R"([
    {"id":1,"host":"h1","package":"demo","function":"hello","state":"done","success":true,
     "sent":"2026-01-02T03:04:05Z","send_count":1,"time":"2026-01-02T03:04:09Z",
     "log":"line one\nline two\n","err":""},
    {"id":12,"host":"h1","package":"demo","function":"fail","state":"done","success":false,
     "sent":"2026-01-02T03:04:06Z","send_count":2,"time":"2026-01-02T03:04:10Z",
     "log":"","err":"exit status 1"},
    {"id":13,"host":"h2","package":"demo","function":"disk","state":"queued","success":null,
     "sent":null,"send_count":0}
  ])");
  EXPECT_EQ(JobsTable(jobs),
            "ID  HOST  PACKAGE  FUNCTION  STATE   SUCCESS  SENT                       TIME        "
            "          LOG\n"
            "1   h1    demo     hello     done    yes      2026-01-02T03:04:05Z       "
            "2026-01-02T03:04:09Z  line one | line two\n"
            "12  h1    demo     fail      done    no       2026-01-02T03:04:06Z (2x)  "
            "2026-01-02T03:04:10Z  exit status 1\n"
            "13  h2    demo     disk      queued  -        -                          -       "
            "              -\n");
  EXPECT_EQ(JobsTable(json::array()), "no jobs\n");
}

TEST(AdminFormatTest, OneLineJoinsLinesAndCutsLongText) {
  EXPECT_EQ(OneLine("a\nb\n", 20), "a | b");
  // Control characters come out as visible escapes, so a job's log cannot clear the operator's
  // screen or move the cursor.
  EXPECT_EQ(OneLine("tab\there\x1b[2J", 30), "tab\\there\\x1b[2J");
  // The three dots count towards the limit: 8 leaves room for five letters.
  EXPECT_EQ(OneLine("abcdefghij", 8), "abcde...");
  // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, yet a
  // limit of 6 still keeps three of them before the dots and splits none.
  EXPECT_EQ(OneLine("äöüäöüäöü", 6), "äöü...");
}

TEST(AdminArgumentsTest, AssignmentsNeedANameAndTakeMissingValuesFromTheEnvironment) {
  rovuduv::testing::ScopedEnv env("THALON_LITE_TEST_SECRET", "from-env");
  std::vector<std::pair<std::string, std::string>> out;
  std::string error;
  ASSERT_TRUE(
      ParseAssignments({"A=1", "B=x=y", "C=", "THALON_LITE_TEST_SECRET"}, "--secret", out, error))
      << error;
  // The first "=" divides name from value, so B=x=y gives "x=y". "C=" is an explicit empty value,
  // while a name without "=" is looked up in the environment.
  EXPECT_EQ(out,
            (std::vector<std::pair<std::string, std::string>>{
                {"A", "1"}, {"B", "x=y"}, {"C", ""}, {"THALON_LITE_TEST_SECRET", "from-env"}}));
  // The first argument has no name; the second has no "=" and no variable to take a value from.
  // The message quotes the argument whole, after the option name the caller passed in.
  for (const char* bad : {"=v", "THALON_LITE_TEST_UNSET_NAME"}) {
    out.clear();
    EXPECT_FALSE(ParseAssignments({bad}, "--var", out, error)) << bad;
    EXPECT_EQ(error.rfind(std::string("bad --var \"") + bad + "\"", 0), 0u) << error;
  }
}

TEST(AdminSocketTest, OnlyTheOwnerMayUseTheSocketAndRequestsRoundTrip) {
  TempDir dir;
  const std::string path = dir / "admin.sock";
  auto server = AdminServer::Start(path, [](const std::string& req) { return "echo:" + req; });
  ASSERT_TRUE(server.ok()) << server.message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reply = Call(path, R"({"op":"hosts"})");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(*reply, R"(echo:{"op":"hosts"})");
  // One byte over the limit. The call itself succeeds, and the refusal comes as a JSON reply; the
  // echo handler would have sent back the x's instead.
  auto too_large = Call(path, std::string(kMaxRequest + 1, 'x'));
  ASSERT_TRUE(too_large.ok()) << too_large.message();
  EXPECT_NE(too_large->find("\"ok\":false"), std::string::npos);
  server->reset();
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // removed when the server stops
  auto down = Call(path, "{}");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.message().find("is \"thalon-lite serve\" running?"), std::string::npos);
}

}  // namespace
}  // namespace thalonlite::admin
