/*
 * Checks the API that agents call, without a network: tests build requests by hand, pass them to
 * Handle or Admit, and look at the status and at what the store then holds. The fixture provides a
 * store with the host host-a, a new signing key and a clock that reads now_, by which the age of a
 * token is judged. Ping replies are parsed and verified with the agent's own code, so both
 * programs must agree on format and signature.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/agent_api.hpp"
#include "base/encoding.hpp"
#include "control/records.hpp"
#include "control/thalon.hpp"
#include "jobs/job_result.hpp"
#include "runtime/verify.hpp"
#include "store/store.hpp"
#include "testing/temp_dir.hpp"

namespace thalonlite::api {
namespace {

using rovuduv::openpgp::SigningKey;
using rovuduv::testing::TempDir;

// The API object works on the store, the key and now_ of this fixture. Members are destroyed in
// reverse order, so api_ must stay declared after store_ and key_, and dir_ before the store whose
// file it holds.
class AgentApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_ / "store.db");
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(*s);
    auto k = SigningKey::Generate("thalon-test");
    ASSERT_TRUE(k.ok()) << k.message();
    key_ = *k;
    api_ = std::make_unique<AgentApi>(*store_, *key_, ApiOptions{60'000}, [this] { return now_; });
    ASSERT_TRUE(store_->AddHost("host-a", 1).ok());
    // The interval is set in seconds here; a ping reply carries it in nanoseconds, so 2 becomes
    // 2,000,000,000.
    ASSERT_TRUE(store_->SetInterval(2).ok());
  }

  // A token as the agent makes it, written here by hand: the reversed Base64 of
  // "uuid|address|name|seconds", at the server's time unless given.
  std::string Token(const std::string& host, std::optional<int64_t> seconds = std::nullopt) {
    // The clock counts milliseconds and the token seconds: 1,700,000,000,000 becomes
    // 1,700,000,000.
    const std::string text =
        fmt::format("{}|10.1.2.3|web|{}", host, seconds ? *seconds : now_ / 1000);
    const std::string encoded = rovuduv::Base64Encode(text);
    return std::string(encoded.rbegin(), encoded.rend());
  }

  // The token is made for the server's present time, so a call for a known host gets past the
  // token check and the test reaches the code behind it.
  Reply Call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& host = "host-a") {
    return api_->Handle(Request{method, path, Token(host), body, "127.0.0.1"});
  }

  // Puts a job for host-a straight into the store; the host's next ping collects it.
  int64_t Queue(const std::string& function, store::NameValues secrets = {}) {
    auto id = store_->AddJob(store::NewJob{"host-a", "demo", function, {}, std::move(secrets)}, 5);
    EXPECT_TRUE(id.ok());
    return *id;
  }

  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<SigningKey> key_;
  std::unique_ptr<AgentApi> api_;
  int64_t now_ = 1'700'000'000'000;
};

TEST_F(AgentApiTest, TheProbeAnswers200WithoutAToken) {
  Reply r = api_->Handle(Request{"GET", "/", "", "", "127.0.0.1"});
  EXPECT_EQ(r.status, 200);
}

TEST_F(AgentApiTest, CallsWithoutAGoodTokenOfAKnownHostGet401) {
  struct Case {
    const char* name;
    std::string token;
  };
  // A token time of 301 s off lies just outside the five minutes. The extreme times guard the
  // arithmetic. INT64_MAX / 1000 + 1 is 9,223,372,036,854,776, which times 1000 passes the 64-bit
  // maximum. INT64_MIN / 1000 still fits when multiplied, but its distance from the server's clock
  // does not. Such times must end in 401 and not wrap round into the accepted window.
  const Case cases[] = {
      {"no token", ""},
      {"garbage", "not-a-token"},
      {"unknown host", Token("host-z")},
      {"time 301 s ahead", Token("host-a", now_ / 1000 + 301)},
      {"time 301 s behind", Token("host-a", now_ / 1000 - 301)},
      // Times whose milliseconds do not fit 64 bits.
      {"latest 64-bit second", Token("host-a", INT64_MAX)},
      {"earliest 64-bit second", Token("host-a", INT64_MIN)},
      {"first second past 64-bit milliseconds", Token("host-a", INT64_MAX / 1000 + 1)},
      {"milliseconds at the 64-bit bottom", Token("host-a", INT64_MIN / 1000)},
  };
  // Each bad token is tried on each route that takes one, since a route that skipped the check
  // would show up nowhere else.
  for (const auto& c : cases) {
    for (const auto& [method, path] : {std::pair{"PUT", "/api/ping"},
                                       {"PUT", "/api/device/info"},
                                       {"POST", "/api/event"},
                                       {"POST", "/cve/upload"}}) {
      Reply r = api_->Handle(Request{method, path, c.token, "{}", "127.0.0.1"});
      EXPECT_EQ(r.status, 401) << c.name << " " << path;
    }
  }
  EXPECT_EQ(Call("GET", "/api/other", "").status, 404);
}

TEST_F(AgentApiTest, ATokenWithinFiveMinutesOfTheServersClockIsAccepted) {
  // Both directions count, because an agent's clock may run ahead of the server's or behind it.
  for (int64_t off : {-299, 0, 299}) {
    Reply r = api_->Handle(
        Request{"PUT", "/api/ping", Token("host-a", now_ / 1000 + off), "", "127.0.0.1"});
    EXPECT_EQ(r.status, 200) << off << " " << r.body;
  }
}

TEST_F(AgentApiTest, WithCertificatesRequiredTheCertificateMustNameTheTokensHost) {
  ApiOptions options{60'000};
  options.require_certificate = true;
  // A second API object over the same store and key, because the fixture's own was built without
  // the certificate rule.
  AgentApi api(*store_, *key_, options, [this] { return now_; });
  ASSERT_TRUE(store_->AddHost("6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab", 1).ok());
  struct Case {
    const char* name;
    std::vector<std::string> names;
    int status;
  };
  // The token is good in all four cases, so the certificate's names alone decide. The third name
  // is the host's id without its last character, which a comparison of beginnings would let
  // through. One matching name among several is enough.
  const Case cases[] = {
      {"no certificate", {}, 401},
      {"another host's", {"host-b"}, 401},
      {"a name that only begins alike", {"6f1c2d3e-aaaa-4bbb-8ccc-0123456789a"}, 401},
      {"the host's among others", {"host-b", "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"}, 200},
  };
  for (const auto& c : cases) {
    Request r{"PUT", "/api/ping", Token("6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"), "", "127.0.0.1"};
    r.certificate_hosts = c.names;
    EXPECT_EQ(api.Handle(r).status, c.status) << c.name;
  }
}

TEST_F(AgentApiTest, TheHeadAloneDecidesBeforeTheBodyIsRead) {
  Request head{"PUT", "/api/ping", Token("host-a"), "", "127.0.0.1"};
  // An empty result means the request may go on to its body; otherwise Admit returns the reply to
  // send. A head without a length is let through as well.
  EXPECT_FALSE(api_->Admit(head).has_value());
  // A ping body may have exactly 16 MiB, which is 16,777,216 bytes; one byte more gives 413.
  head.content_length = uint64_t{16} << 20;
  EXPECT_FALSE(api_->Admit(head).has_value());
  head.content_length = (uint64_t{16} << 20) + 1;
  ASSERT_TRUE(api_->Admit(head).has_value());
  EXPECT_EQ(api_->Admit(head)->status, 413);
  // The length is cleared so that the 401 can come from the token alone.
  head.content_length.reset();
  head.authorization = Token("host-z");
  EXPECT_EQ(api_->Admit(head)->status, 401);
  // The bad token is still in place, so 404 here shows that the path is judged before the token.
  head.path = "/api/other";
  EXPECT_EQ(api_->Admit(head)->status, 404);
}

TEST_F(AgentApiTest, APingReplyIsSignedSoTheAgentVerifiesIt) {
  const int64_t id = Queue("hello");
  Reply r = Call("PUT", "/api/ping", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto reply = rovuduv::control::ParsePingResponse(r.body);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->Envelope.Command.JobId, id);
  EXPECT_EQ(reply->Envelope.Command.Function, "hello");
  EXPECT_EQ(reply->Envelope.Interval, 2'000'000'000);
  // The check uses the public key alone, in its armored text form, and covers the envelope as it
  // was parsed from the reply.
  auto verified =
      rovuduv::runtime::verifyCommand(reply->Envelope, reply->Signature, key_->PublicKeyArmored());
  EXPECT_TRUE(verified.ok()) << verified.message();

  // The next ping has no job, and is signed too.
  Reply idle = Call("PUT", "/api/ping", "");
  auto idle_reply = rovuduv::control::ParsePingResponse(idle.body);
  ASSERT_TRUE(idle_reply.ok());
  // Job id 0 marks an envelope without a job. The first ping already handed out the queued one,
  // and it is not given out again at once.
  EXPECT_EQ(idle_reply->Envelope.Command.JobId, 0);
  EXPECT_TRUE(rovuduv::runtime::verifyCommand(idle_reply->Envelope, idle_reply->Signature,
                                              key_->PublicKeyArmored())
                  .ok());
}

TEST_F(AgentApiTest, APingCarryingAResultRecordsIt) {
  const int64_t id = Queue("hello");
  // This ping hands the job out, so the result that follows belongs to a job that was sent.
  ASSERT_EQ(Call("PUT", "/api/ping", "").status, 200);
  rovuduv::control::PingRequest req;
  rovuduv::jobs::JobResult result;
  result.JobId = id;
  result.Success = false;
  // The angle brackets must come back unchanged, however the request writes them in JSON.
  result.Log = "the <log>";
  result.Err = "exit status 1";
  req.Result = result;
  auto body = req.Bytes();
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(Call("PUT", "/api/ping", *body).status, 200);
  auto jobs = store_->Jobs("host-a");
  ASSERT_TRUE(jobs.ok());
  // "done" says that a result has arrived, not that the job went well; success tells that apart.
  EXPECT_EQ((*jobs)[0].state, "done");
  EXPECT_FALSE((*jobs)[0].success);
  EXPECT_EQ((*jobs)[0].log, "the <log>");
  EXPECT_EQ((*jobs)[0].err, "exit status 1");
}

TEST_F(AgentApiTest, ADecommissionedHostsPingGets410) {
  ASSERT_TRUE(store_->Decommission("host-a").ok());
  Reply r = Call("PUT", "/api/ping", "");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, "DECOMMISSIONED");
  // The answer holds for events too. The body is a valid empty list, so the status comes from the
  // state of the host.
  EXPECT_EQ(Call("POST", "/api/event", "[]").status, 410);
}

TEST_F(AgentApiTest, BodiesOfTheWrongKindAre400AndStoreNothing) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  // In the event list with two entries the first is good and the second is not: the whole list
  // must be refused, or the good one would show up in the store below. The report for host-b comes
  // with host-a's token, and a host may not file reports under another's id.
  const Case cases[] = {
      {"PUT", "/api/ping", "[1]"},
      {"PUT", "/api/ping", R"({"result":"done"})"},
      {"PUT", "/api/ping", R"({"result":{"JobId":"7"}})"},
      {"PUT", "/api/ping", "{"},
      {"PUT", "/api/device/info", "[]"},
      {"PUT", "/api/device/info", R"({"hostname":7})"},
      {"PUT", "/api/device/info", R"({"cpus":1.5})"},
      {"PUT", "/api/device/info", ""},
      {"POST", "/api/event", R"({"type":"x"})"},
      {"POST", "/api/event", R"([{"type":"ok"},{"created":"soon"}])"},
      {"POST", "/api/event", "[1]"},
      {"POST", "/api/event", std::string(100, '[') + std::string(100, ']')},
      {"POST", "/cve/upload", R"({"host_uuid":"host-a","report":"%%%"})"},
      {"POST", "/cve/upload", R"({"host_uuid":"host-b","report":""})"},
      {"POST", "/cve/upload", R"({"host_uuid":"host-a","report":5})"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(store_->Events("")->empty());
  EXPECT_TRUE(store_->CveReports("")->empty());
  // An absent time of receipt shows that none of the refused device reports was taken in, not even
  // in part.
  EXPECT_FALSE(store_->Hosts()->at(0).device_received.has_value());
}

TEST_F(AgentApiTest, OversizedBodiesAre413) {
  // Blanks alone are not valid JSON and would give 400, so 413 shows that the size is judged
  // first. Both bodies, 2 MiB and 5 MiB, are smaller than the 16 MiB allowed to a ping: these
  // routes have lower limits.
  EXPECT_EQ(Call("PUT", "/api/device/info", std::string(2 << 20, ' ')).status, 413);
  EXPECT_EQ(Call("POST", "/api/event", std::string(5 << 20, ' ')).status, 413);
}

TEST_F(AgentApiTest, DeviceInfoEventsAndReportsAreStored) {
  ASSERT_EQ(Call("PUT", "/api/device/info",
                 R"({"hostname":"web","local_ip":"10.1.2.3","os":"linux","platform":"debian",)"
                 R"("platform_version":"12","kernel_version":"6.1","cpus":4,"total_memory":15.5,)"
                 R"("partitions":[]})")
                .status,
            200);
  auto hosts = store_->Hosts();
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->at(0).device.hostname, "web");
  EXPECT_EQ(hosts->at(0).device.total_memory, 15.5);

  // The key "TYPE" in capitals still fills the event's type, so names are matched without regard
  // to case. The second event has a type and nothing else, which is enough.
  ASSERT_EQ(
      Call(
          "POST", "/api/event",
          R"([{"TYPE":"login","source":"sshd","created":17,"reference":"r","info":{"u":1},"file":null},)"
          R"({"type":"logout"}])")
          .status,
      200);
  auto events = store_->Events("host-a");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].event.type, "login");
  EXPECT_EQ((*events)[0].event.created, 17);
  EXPECT_EQ((*events)[1].event.type, "logout");
  // A body of null is accepted like an empty list.
  EXPECT_EQ(Call("POST", "/api/event", "null").status, 200);

  // "report" is Base64 of {"cve":"CVE-2024-1"} (made with base64(1)).
  ASSERT_EQ(Call("POST", "/cve/upload",
                 R"({"host_uuid":"host-a","report":"eyJjdmUiOiJDVkUtMjAyNC0xIn0="})")
                .status,
            200);
  auto cves = store_->CveReports("host-a");
  ASSERT_TRUE(cves.ok());
  ASSERT_EQ(cves->size(), 1u);
  // The store holds the decoded text, not the Base64 that was sent.
  EXPECT_EQ((*cves)[0].report, R"({"cve":"CVE-2024-1"})");
}

}  // namespace
}  // namespace thalonlite::api
