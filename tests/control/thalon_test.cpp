/*
 * Drives the agent's control plane client against a fake HTTP server, covering endpoint discovery,
 * the token, pings that carry job results, device info, events and CVE reports. A typical test
 * connects, queues answers by path, makes calls, then compares the recorded requests, the captured
 * log and the in-memory result queue. Fixture and client share that queue, so a test can swap
 * results or inject failures between two pings. The clock stands still, which lets a token
 * computed in the test equal the one sent. Answers have to be queued before the call that is to
 * receive them.
 */
#include "control/thalon.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "control/test_util.hpp"
#include "jobs/worker.hpp"
#include "support/fake_thalon.hpp"
#include "support/signer.hpp"
#include "testing/env.hpp"

namespace rovuduv::control {

// The worker is what the agent puts behind the queue.
template class ResultQueueAdapter<jobs::Worker>;

namespace {

using test::CaptureLog;
using test::EnvGuard;
using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeThalon;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Time never advances, and SleepFor returns true at once without waiting, so code that sleeps on
// this clock does not slow a test down.
class FixedClock : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}
  std::chrono::system_clock::time_point Now() override { return now_; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  std::chrono::system_clock::time_point now_;
};

// A result queue in memory that records what the ping removed.
class FakeQueue : public ResultQueue {
 public:
  ::rovuduv::Result<std::optional<jobs::JobResult>> Result() override {
    // The injected error wins over queued results, so a test can keep results in place while
    // reading fails.
    if (!peek_error.empty()) return MakeError(peek_error);
    if (results.empty()) return std::optional<jobs::JobResult>();
    // Hands out a copy of the front and leaves it queued; an entry goes only through RemoveResult
    // or RefuseResult.
    return std::optional<jobs::JobResult>(results.front());
  }
  Status RemoveResult(const jobs::JobResult& result) override {
    // Noted before the injected error is looked at, so `removed` lists attempts, not successes: a
    // result whose removal fails twice and then works appears three times.
    removed.push_back(result.JobId);
    if (!remove_error.empty()) return MakeError(remove_error);
    // Only a front entry with the same id is erased, so a late call for a result that is already
    // gone cannot drop the next one.
    if (!results.empty() && results.front().JobId == result.JobId) results.erase(results.begin());
    return Status::Ok();
  }

  Status RefuseResult(const jobs::JobResult& result) override {
    // Kept apart from `removed`, so a test can tell a result that was delivered from one that was
    // set aside.
    refused.push_back(result.JobId);
    if (!results.empty() && results.front().JobId == result.JobId) results.erase(results.begin());
    return Status::Ok();
  }

  std::vector<jobs::JobResult> results;
  std::vector<int64_t> removed;
  std::vector<int64_t> refused;
  std::string peek_error;
  std::string remove_error;
};

// Everything but the id is constant, the time included, so two calls with one id encode to the
// same bytes and tests can rebuild the expected body. The angle brackets in the log show whether
// the encoder leaves them as they are.
jobs::JobResult MakeResult(int64_t id) {
  jobs::JobResult r;
  r.JobId = id;
  r.Success = true;
  r.Log = "done <ok>";
  r.Time = json::ZonedTime::FromUtc(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2}, 0);
  return r;
}

// HostID, HostIP and HostName are the parts that go into the token, so the header check in the
// ping test repeats these three values.
hostinfo::HostInfo SampleHost() {
  hostinfo::HostInfo h;
  h.HostID = "3f2c-uuid";
  h.HostIP = "10.1.2.3";
  h.HostName = "edge-7";
  h.OS = "linux";
  h.CPUs = 2;
  h.TotalMemory = 1024;
  h.MacAddress = {"aa:bb:cc:dd:ee:ff"};
  return h;
}

class ThalonTest : public ::testing::Test {
 protected:
  void SetUp() override { queue = std::make_shared<FakeQueue>(); }

  // Reports a failed connection and returns null, so callers assert on the pointer before using
  // it. The options point at the fixture's clock and capture `this`; the client must therefore not
  // outlive the fixture, which holds as long as tests keep it in a local variable. Decommissioning
  // only raises a counter here, so the test process goes on.
  std::unique_ptr<Thalon> Connect(const std::string& uri) {
    ThalonOptions opts;
    opts.ThalonURI = uri;
    opts.Info = SampleHost();
    opts.clock = &clock;
    opts.Decommission = [this] { ++decommissioned; };
    auto t = NewThalon(queue, std::move(opts));
    EXPECT_TRUE(t.ok()) << t.message();
    return t.ok() ? std::move(t.value()) : nullptr;
  }

  // Keeps a proxy set in the developer's environment from standing between the client and the
  // loopback server.
  EnvGuard no_proxy_{"KESTOR_HTTP_PROXY", nullptr};
  FakeThalon server;
  // Declared before any client exists and read by the tests too, as in newToken(..., clock), so
  // both sides see the same second.
  FixedClock clock{1'700'000'000};
  std::shared_ptr<FakeQueue> queue;
  std::atomic<int> decommissioned{0};
};

// --- discovery ---------------------------------------------------------------------------

TEST_F(ThalonTest, SkipsRefusedEndpointAndKeepsTheFirstThatAnswers) {
  CaptureLog log;
  // The port was bound and then closed again, so a connection to it is refused at once instead of
  // timing out.
  std::string dead = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  auto t = Connect(dead + "," + server.url());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cfg().BaseURI, server.url());
  EXPECT_EQ(t->cfg().Timeout, std::chrono::seconds(300));
  // One line for each of the two entries tried; only the dead one adds a warning, and only the
  // live one the info line.
  EXPECT_EQ(log.Lines("trying to connect to thalon at ").size(), 2u);
  auto warnings = log.Lines("KESTOR WARNING: cannot connect to thalon at " + dead + ": ");
  EXPECT_EQ(warnings.size(), 1u) << log.Out();
  EXPECT_THAT(log.Lines("KESTOR INFO: connected to thalon at "),
              ElementsAre(HasSubstr("connected to thalon at " + server.url())));
  // The probe is a plain GET of the base URI, without a token.
  auto probes = server.Requests();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "GET");
  EXPECT_EQ(probes[0].path, "/");
  EXPECT_FALSE(probes[0].HasHeader("Authorization"));
}

// A refused connection moves discovery on to the next entry, but an HTTP answer other than 200
// ends it with an error. The second server would have answered, and its empty request list shows
// that it was not asked.
TEST_F(ThalonTest, EndpointThatAnswersOtherThan200StopsDiscovery) {
  FakeThalon second;
  server.Enqueue("/", Answer{404, "nope"});
  ThalonOptions opts;
  opts.ThalonURI = server.url() + "," + second.url();
  auto t = NewThalon(queue, opts);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "thalon endpoint found but could not connect, reason: 404 Not Found");
  EXPECT_EQ(second.Requests().size(), 0u);
}

TEST_F(ThalonTest, DiscoveryErrors) {
  // One dead address serves several cases: alone or doubled it exhausts the list, while a trailing
  // comma adds an empty entry, which fails with the BaseURI message once the dead one has been
  // passed over.
  std::string dead = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {dead + ",", "failed to create Thalon http client: BaseURI is not defined"},
      {"", "failed to create Thalon http client: BaseURI is not defined"},
      {dead, "could not find a working endpoint for a thalon"},
      {dead + "," + dead, "could not find a working endpoint for a thalon"},
  };
  for (const auto& c : cases) {
    ThalonOptions opts;
    opts.ThalonURI = c.uri;
    auto t = NewThalon(queue, opts);
    ASSERT_FALSE(t.ok()) << c.uri;
    EXPECT_EQ(t.message(), c.want) << c.uri;
  }
}

// The TLS files are checked before any endpoint is tried: a mistake shows at start.
TEST_F(ThalonTest, TlsFilesThatCannotServeStopDiscovery) {
  // Any readable file will do, here this source itself: the cases using it fail because the other
  // half of the pair is unset, not because of what the file holds.
  const std::string readable = ROVUDUV_TEST_DATA "/../control/thalon_test.cpp";
  struct Case {
    const char* cert;
    const char* key;
    const char* ca;
    std::string want;
  } cases[] = {
      {readable.c_str(), nullptr, nullptr,
       "failed to create Thalon http client: KESTOR_TLS_CERT and KESTOR_TLS_KEY must be set "
       "together"},
      {nullptr, readable.c_str(), nullptr,
       "failed to create Thalon http client: KESTOR_TLS_CERT and KESTOR_TLS_KEY must be set "
       "together"},
      {nullptr, nullptr, "/nonexistent/ca.pem",
       "failed to create Thalon http client: cannot read KESTOR_TLS_CA /nonexistent/ca.pem: no "
       "such file or directory"},
  };
  for (const auto& c : cases) {
    // The guards live for one pass of the loop, so the settings of one case do not leak into the
    // next.
    rovuduv::testing::ScopedEnv cert("KESTOR_TLS_CERT", c.cert);
    rovuduv::testing::ScopedEnv key("KESTOR_TLS_KEY", c.key);
    rovuduv::testing::ScopedEnv ca("KESTOR_TLS_CA", c.ca);
    ThalonOptions opts;
    opts.ThalonURI = server.url();
    auto t = NewThalon(queue, opts);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_EQ(t.message(), c.want);
  }
  // The server was up and listed as the endpoint throughout, so zero requests proves that the file
  // checks come before the probe.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(ThalonTest, EntryWithoutSchemeIsProbedOverHttp) {
  std::string bare = "127.0.0.1:" + std::to_string(server.port());
  CaptureLog log;
  auto t = Connect(bare);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cfg().BaseURI, "http://" + bare);
  EXPECT_EQ(log.Lines("connected to thalon at " + bare).size(), 1u);
}

TEST_F(ThalonTest, EntriesAreKeptAsWritten) {
  ThalonOptions opts;
  opts.ThalonURI = " " + server.url();  // not trimmed: the leading space makes it unusable
  auto t = NewThalon(queue, opts);
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(server.Requests().size(), 0u);
}

// --- token -------------------------------------------------------------------------------

TEST(TokenTest, RoundTripsAndHidesItsSeparators) {
  FixedClock clock(1'700'000'123);
  std::string token = newToken("uuid-1", "10.0.0.1", "host", clock);
  EXPECT_EQ(token, newToken("uuid-1", "10.0.0.1", "host", clock));
  // Base64 has no '|' in its alphabet, so the separators cannot show in the encoded text.
  EXPECT_EQ(token.find('|'), std::string::npos);
  auto decoded = Base64Decode(reverse(token));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, "uuid-1|10.0.0.1|host|1700000123");
  EXPECT_EQ(reverse("abc"), "cba");
  EXPECT_EQ(reverse(""), "");
}

// --- calls -------------------------------------------------------------------------------

TEST_F(ThalonTest, PingWithoutResultSendsNoBodyButBothHeaders) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  server.Enqueue(
      "/api/ping",
      Answer{200,
             R"({"signature":"c2ln","envelope":{"value":{"job_id":3},"interval":30000000000}})"});
  auto reply = t->Ping();
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->Signature, "c2ln");
  EXPECT_EQ(reply->Envelope.Command.JobId, 3);
  EXPECT_EQ(reply->Envelope.Interval, 30'000'000'000);
  auto got = server.RequestsTo("/api/ping");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  // With an empty queue the body is empty rather than an empty JSON object, yet the token and the
  // content type are still sent.
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].Header("Authorization"), newToken("3f2c-uuid", "10.1.2.3", "edge-7", clock));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(queue->removed.empty());
}

TEST_F(ThalonTest, PingRemovesTheResultOnlyAfterThalonAcceptedIt) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  queue->results = {MakeResult(5)};
  server.Enqueue("/api/ping", Answer{500, "busy"});
  server.Enqueue("/api/ping", Answer{200, "{}"});

  auto failed = t->Ping();
  ASSERT_FALSE(failed.ok());
  // The reply's body is appended to the status in upper case: "busy" was sent and BUSY is
  // reported.
  EXPECT_EQ(failed.message(), "error: response returned status: 500 Internal Server Error BUSY");
  EXPECT_TRUE(queue->removed.empty());

  auto ok = t->Ping();
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_THAT(queue->removed, ElementsAre(5));
  auto got = server.RequestsTo("/api/ping");
  ASSERT_EQ(got.size(), 2u);
  PingRequest expected;
  expected.Result = MakeResult(5);
  EXPECT_EQ(got[0].body, *expected.Bytes());
  // The retry carries the same bytes as the failed attempt, because the result stayed at the front
  // of the queue after the 500.
  EXPECT_EQ(got[1].body, *expected.Bytes());
  EXPECT_THAT(got[1].body, HasSubstr("done <ok>"));
}

// A control plane that refuses the request carrying a result (400, 413, 422) would hold back
// every later result for ever: the third refusal in a row sets the result aside. Other
// statuses neither count nor reset the count.
TEST_F(ThalonTest, AResultRefusedThreeTimesInARowIsSetAside) {
  for (int refusal : {400, 413, 422}) {
    SCOPED_TRACE(refusal);
    CaptureLog log;
    // A new client for each refusal status, so the count of refusals starts from zero on every
    // pass, although the server and the queue carry over.
    auto t = Connect(server.url());
    ASSERT_TRUE(t);
    queue->results = {MakeResult(5), MakeResult(6)};
    queue->refused.clear();
    queue->removed.clear();
    // Five failed pings but only two refusals, the first and the third; 404, 500 and 503 leave the
    // count at 2. The ping after this loop is the third refusal and sets job 5 aside.
    for (int status : {refusal, 404, refusal, 500, 503}) {
      server.Enqueue("/api/ping", Answer{status, "no"});
      EXPECT_FALSE(t->Ping().ok());
    }
    EXPECT_TRUE(queue->refused.empty());
    server.Enqueue("/api/ping", Answer{refusal, "no"});
    EXPECT_FALSE(t->Ping().ok());
    EXPECT_THAT(queue->refused, ElementsAre(5));
    EXPECT_THAT(log.Err(),
                HasSubstr("KESTOR ERROR: thalon refused the result of job 5 3 times in "
                          "a row (status " +
                          std::to_string(refusal) + "), set aside as job_5.result.refused\n"));
    // The next result goes out with the next ping.
    server.Enqueue("/api/ping", Answer{200, "{}"});
    ASSERT_TRUE(t->Ping().ok());
    EXPECT_THAT(queue->removed, ElementsAre(6));
    // The server keeps its requests from earlier passes, so the newest one is taken instead of a
    // fixed index.
    auto got = server.RequestsTo("/api/ping");
    PingRequest six;
    six.Result = MakeResult(6);
    EXPECT_EQ(got.back().body, *six.Bytes());
  }
}

TEST_F(ThalonTest, RefusalsOfAnotherResultStartTheCountAgain) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  queue->results = {MakeResult(5)};
  for (int i = 0; i < 2; ++i) {
    server.Enqueue("/api/ping", Answer{413, ""});
    EXPECT_FALSE(t->Ping().ok());
  }
  // Two refusals of 5 and two of 7 make four in a row, yet nothing is set aside, since the count
  // belongs to one job id. The fifth, the third for 7, is the one that tips it.
  queue->results = {MakeResult(7)};  // 5 went some other way
  for (int i = 0; i < 2; ++i) {
    server.Enqueue("/api/ping", Answer{413, ""});
    EXPECT_FALSE(t->Ping().ok());
  }
  EXPECT_TRUE(queue->refused.empty());
  server.Enqueue("/api/ping", Answer{413, ""});
  EXPECT_FALSE(t->Ping().ok());
  EXPECT_THAT(queue->refused, ElementsAre(7));
}

TEST_F(ThalonTest, AdapterPassesBothOperationsThrough) {
  FakeQueue inner;
  inner.results = {MakeResult(3)};
  // The adapter works on `inner` itself, not on a copy, which is why the removal can be read from
  // inner.removed afterwards.
  ResultQueueAdapter<FakeQueue> adapter(inner);
  auto r = adapter.Result();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->JobId, 3);
  EXPECT_TRUE(adapter.RemoveResult(**r).ok());
  EXPECT_THAT(inner.removed, ElementsAre(3));
}

TEST_F(ThalonTest, PingThatCannotReadTheQueueSendsNothing) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  queue->peek_error = "cannot read result file";
  auto reply = t->Ping();
  EXPECT_EQ(reply.message(), "cannot read result file");
  // Counted by path, because the discovery probe to "/" has already reached the server.
  EXPECT_EQ(server.Count("/api/ping"), 0u);
}

TEST_F(ThalonTest, FailedRemovalIsLoggedAndThePingStillCounts) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  queue->results = {MakeResult(8)};
  queue->remove_error = "read-only folder";
  server.Enqueue("/api/ping", Answer{200, "{}"});
  CaptureLog log;
  auto reply = t->Ping();
  // The reply was good, so the caller gets it; the removal error goes to the log only and is not
  // returned.
  EXPECT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(
      log.Lines("KESTOR ERROR: failed to remove job result from local queue: read-only folder")
          .size(),
      1u)
      << log.Err();
}

// A result Thalon accepted is not sent again while its file cannot be removed: the next pings
// carry no result and try the removal again; once it is gone the next result goes.
TEST_F(ThalonTest, AcceptedResultWhoseFileStaysIsNotSentAgain) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  queue->results = {MakeResult(8), MakeResult(9)};
  queue->remove_error = "read-only folder";
  // Ping one sends 8 and fails to remove it. Ping two first retries the removal, fails again and
  // goes out with no body. Ping three removes 8, then sends 9 and removes that as well. This gives
  // the removals 8, 8, 8, 9 and two logged errors.
  for (int i = 0; i < 3; ++i) server.Enqueue("/api/ping", Answer{200, "{}"});
  CaptureLog log;
  ASSERT_TRUE(t->Ping().ok());
  ASSERT_TRUE(t->Ping().ok());
  queue->remove_error.clear();
  ASSERT_TRUE(t->Ping().ok());

  auto got = server.RequestsTo("/api/ping");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0].body, HasSubstr("\"JobId\":8"));
  EXPECT_EQ(got[1].body, "");
  EXPECT_THAT(got[2].body, HasSubstr("\"JobId\":9"));
  EXPECT_THAT(queue->removed, ElementsAre(8, 8, 8, 9));
  EXPECT_EQ(
      log.Lines("KESTOR ERROR: failed to remove job result from local queue: read-only folder")
          .size(),
      2u)
      << log.Err();
}

TEST_F(ThalonTest, UnreadableReplyAfterTheResultWasRemoved) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  // Each body comes with status 200, so the result counts as delivered before the reply is parsed.
  // The bodies cover no text at all, a fraction and strings where integers are expected, and text
  // that is not JSON.
  struct Case {
    std::string body;
  } cases[] = {{""},
               {R"({"envelope":{"interval":1.5}})"},
               {R"({"envelope":{"interval":"60"}})"},
               {R"({"envelope":{"value":{"job_id":"7"}}})"},
               {"DECOMMISSIONED"}};
  int id = 100;
  for (const auto& c : cases) {
    // A fresh id for each case, so removed.back() can only match if this very ping removed its
    // result.
    queue->results = {MakeResult(++id)};
    server.Enqueue("/api/ping", Answer{200, c.body});
    auto reply = t->Ping();
    ASSERT_FALSE(reply.ok()) << c.body;
    EXPECT_THAT(reply.message(), StartsWith("cannot read ping response: ")) << c.body;
    EXPECT_EQ(queue->removed.back(), id) << c.body;
  }
  // The last case read DECOMMISSIONED, but with status 200: the word alone does not end the agent,
  // the ping has to fail as well.
  EXPECT_EQ(decommissioned.load(), 0);
}

TEST_F(ThalonTest, OnlyAFailedPingReadingDecommissionedEndsTheAgent) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  {
    CaptureLog log;
    // The line break stays part of the reply text, as the message below shows, and this reply does
    // not set off decommissioning.
    server.Enqueue("/api/ping", Answer{403, "decommissioned\n"});
    auto reply = t->Ping();
    EXPECT_EQ(reply.message(), "error: response returned status: 403 Forbidden DECOMMISSIONED\n");
    EXPECT_EQ(decommissioned.load(), 0);
    EXPECT_TRUE(log.Lines("decommissioned by the administrator").empty());
  }
  {
    CaptureLog log;
    queue->results = {MakeResult(9)};
    // Mixed case is enough, since the text is compared without regard to case.
    server.Enqueue("/api/ping", Answer{410, "DeCommissioned"});
    auto reply = t->Ping();
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(decommissioned.load(), 1);
    EXPECT_EQ(log.Lines("KESTOR ERROR: device has been decommissioned by the administrator").size(),
              1u);
    // A ping answered with 410 did not deliver its result, so the result stays queued even when
    // the agent is being ended.
    EXPECT_TRUE(queue->removed.empty());
  }
}

// The process ends with status 1 whether the identity could be deleted or not; a failed
// deletion is said on the KESTOR error logger first.
TEST(DecommissionTest, FailedIdentityDeletionIsLoggedBeforeTheExit) {
  // The function does not return, so EXPECT_EXIT runs it in a child process and checks the exit
  // code and the text on stderr there.
  EXPECT_EXIT(
      DeleteIdentityAndExit([] { return Status(MakeError("remove /x: permission denied")); }),
      ::testing::ExitedWithCode(1),
      "KESTOR ERROR: cannot delete host identity: remove /x: permission denied\n");
  // The marker line gives the anchored pattern something to match: ^start\n$ holds only if nothing
  // else was written, so a successful deletion has to be silent.
  EXPECT_EXIT(
      {
        ::fprintf(stderr, "start\n");
        DeleteIdentityAndExit([] { return Status::Ok(); });
      },
      ::testing::ExitedWithCode(1), "^start\n$");
}

TEST_F(ThalonTest, UpdateDeviceInfoSendsTheHostsRecord) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->UpdateDeviceInfo().ok());
  auto got = server.RequestsTo("/api/device/info");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  // The expected body is built from a second SampleHost(), which works because the sample has no
  // varying fields.
  EXPECT_EQ(got[0].body, hostinfo::DeviceInfoRequest::From(SampleHost()).Bytes());
  EXPECT_FALSE(got[0].Header("Authorization").empty());

  server.Enqueue("/api/device/info", Answer{500, "x"});
  Status st = t->UpdateDeviceInfo();
  // Unlike a failed ping, this error leaves out the reply's body: the "x" that was sent does not
  // appear.
  EXPECT_EQ(
      st.message(),
      "cannot update device info: error: response returned status: 500 Internal Server Error");
}

TEST_F(ThalonTest, SubmitEventsPassesTheBodyAndNamesTheReply) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  auto decoded = eventtypes::DecodeEvents(R"([{"type":"<b>"}])");
  ASSERT_TRUE(decoded.ok());
  const eventtypes::Events& events = *decoded;
  // Starts at a value no reply can have, so the 200 below must have been written by the call.
  int status = -1;
  ASSERT_TRUE(t->SubmitEvents(events, &status).ok());
  EXPECT_EQ(status, 200);
  auto got = server.RequestsTo("/api/event");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // Fields missing from the input are written out with their defaults, the angle brackets stay
  // unescaped and the list ends with a line break.
  EXPECT_EQ(got[0].body,
            "[{\"type\":\"<b>\",\"source\":\"\",\"created\":0,\"reference\":\"\",\"info\":null,"
            "\"file\":null}]\n");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  server.Enqueue("/api/event", Answer{400, "bad list"});
  // Here the reply's body comes first, in its own case, followed by the status error; the status
  // is stored on failure too.
  EXPECT_EQ(t->SubmitEvents(events, &status).message(),
            "cannot sumbit events: bad list - error: response returned status: 400 Bad Request");
  EXPECT_EQ(status, 400);

  // A large list goes out piece by piece, the same bytes.
  std::string big = R"([{"type":")" + std::string(200000, 'x') + R"(","info":{"b":1.0,"a":[]}}])";
  auto large = eventtypes::DecodeEvents(big);
  ASSERT_TRUE(large.ok());
  ASSERT_TRUE(t->SubmitEvents(*large).ok());
  got = server.RequestsTo("/api/event");
  // The two earlier submissions count as well, so the large list is at index 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, R"([{"type":")" + std::string(200000, 'x') +
                             R"(","source":"","created":0,"reference":"","info":{"a":[],"b":1},)"
                             R"("file":null}])"
                             "\n");

  server.Stop();
  EXPECT_THAT(t->SubmitEvents(events, &status).message(),
              StartsWith("cannot sumbit events: error: response was empty for resource: " +
                         server.url() + "/api/event: "));
  // Without a reply the status is set to 0, so the 400 left from the earlier call cannot be
  // mistaken for an answer.
  EXPECT_EQ(status, 0);
}

TEST_F(ThalonTest, SubmitCveReportWrapsTheBytes) {
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->SubmitCveReport("{\"id\":\"CVE-1\"}").ok());
  auto got = server.RequestsTo("/cve/upload");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The report travels as Base64 inside a JSON string, so its own quotes need no escaping;
  // host_uuid is the HostID of the sample host.
  EXPECT_EQ(got[0].body, "{\"host_uuid\":\"3f2c-uuid\",\"report\":\"" +
                             Base64Encode("{\"id\":\"CVE-1\"}") + "\"}\n");
  server.Enqueue("/cve/upload", Answer{503, ""});
  EXPECT_EQ(t->SubmitCveReport("x").message(),
            "cannot submit CVE report: error: response returned status: 503 Service Unavailable");
}

TEST_F(ThalonTest, BaseUriWithTrailingSlashGivesTwoSlashes) {
  // The base URI is kept as written and the path is appended with its own slash, so "/" followed
  // by "/api/ping" gives "//api/ping". The handler is set on exactly that path.
  auto t = Connect(server.url() + "/");
  ASSERT_TRUE(t);
  server.SetHandler("//api/ping", [](const testing::RecordedRequest&) {
    return Answer{200, "{}"};
  });
  auto reply = t->Ping();
  EXPECT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(server.Count("//api/ping"), 1u);
}

TEST_F(ThalonTest, SignedReplyFromTheSupportKeyDecodes) {
  auto key = testing::SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  PingResponseEnvelope env;
  env.Command.JobId = 11;
  env.Command.Package = "pkg<1>";
  env.Interval = 5'000'000'000;
  auto body = testing::SignedPingReply(**key, env);
  ASSERT_TRUE(body.ok()) << body.message();
  auto t = Connect(server.url());
  ASSERT_TRUE(t);
  server.Enqueue("/api/ping", Answer{200, *body, "application/json"});
  auto reply = t->Ping();
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->Envelope.Command.Package, "pkg<1>");
  // Comparing the JSON of both envelopes covers every field it writes, not just the three set
  // above.
  EXPECT_EQ(ToJson(reply->Envelope), ToJson(env));
  auto sig = Base64Decode(reply->Signature);
  ASSERT_TRUE(sig.ok());
  // This shows only that a signature arrives and decodes; that it matches the digest is checked in
  // the signer tests.
  EXPECT_FALSE(sig->empty());
  EXPECT_TRUE((*key)->PublicKeyArmored().find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos);
}

}  // namespace
}  // namespace rovuduv::control
