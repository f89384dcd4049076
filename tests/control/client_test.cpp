#include "control/client.hpp"
#include <cctype>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/test_util.hpp"
#include "logging/sink.hpp"
#include "logging/structured.hpp"
#include "support/fake_thalon.hpp"

namespace rovuduv::control {
namespace {

using test::CaptureLog;
using test::EnvGuard;
using testing::Answer;
using testing::FakeThalon;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TextBody : public Serializable {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Result<std::string> Bytes() const override { return text_; }

 private:
  std::string text_;
};

class BrokenBody : public Serializable {
 public:
  Result<std::string> Bytes() const override { return MakeError("cannot render body"); }
};

std::unique_ptr<Client> MustClient(std::string base, ProxyFunc proxy = nullptr,
                                   std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  ClientConf conf;
  conf.BaseURI = std::move(base);
  conf.Username = "u";
  conf.Password = "p";
  conf.Timeout = timeout;
  conf.Proxy = std::move(proxy);
  auto client = NewClient(conf);
  EXPECT_TRUE(client.ok()) << client.message();
  return std::move(client.value());
}

// --- checkConf ---------------------------------------------------------------------------

struct ConfCase {
  std::string name;
  std::string base, user, pass;
  std::chrono::nanoseconds timeout;
  std::string want_error;  // empty: success
  std::string want_base;
  std::chrono::nanoseconds want_timeout;
  bool want_warning;
};

class CheckConfTest : public ::testing::TestWithParam<ConfCase> {};

TEST_P(CheckConfTest, ValidatesAndCompletes) {
  const ConfCase& c = GetParam();
  CaptureLog log;
  logging::Level old = logging::StructuredLevel();
  logging::SetStructuredLevel(logging::Level::Warn);
  ClientConf conf;
  conf.BaseURI = c.base;
  conf.Username = c.user;
  conf.Password = c.pass;
  conf.Timeout = c.timeout;
  Status st = checkConf(conf);
  logging::SetStructuredLevel(old);
  if (c.want_error.empty()) {
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(conf.Timeout, c.want_timeout);
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.want_error);
  }
  EXPECT_EQ(conf.BaseURI, c.want_base);
  auto warnings = log.Lines("no protocol defined for Zarn URI");
  if (c.want_warning) {
    ASSERT_EQ(warnings.size(), 1u) << log.Err();
    EXPECT_THAT(warnings[0], HasSubstr("\"level\":\"warn\""));
    EXPECT_THAT(warnings[0], HasSubstr("no protocol defined for Zarn URI '" + c.base +
                                       "', 'http://' will be added to it"));
  } else {
    EXPECT_TRUE(warnings.empty()) << log.Err();
  }
}

using std::chrono::seconds;
INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfTest,
    ::testing::Values(ConfCase{"HostPortGetsScheme", "thalon:8080", "u", "p", seconds(0), "",
                               "http://thalon:8080", seconds(30), true},
                      ConfCase{"CapitalSchemeUnchanged", "HTTPS://thalon", "u", "p", seconds(5), "",
                               "HTTPS://thalon", seconds(5), false},
                      ConfCase{"AnyHttpPrefixPasses", "httpfoo", "u", "p", seconds(1), "",
                               "httpfoo", seconds(1), false},
                      ConfCase{"ShortTextGetsScheme", "h", "u", "p", seconds(0), "", "http://h",
                               seconds(30), true},
                      ConfCase{"EmptyBase", "", "u", "p", seconds(0), "BaseURI is not defined", "",
                               seconds(0), false},
                      ConfCase{"NoUsernameAfterScheme", "host", "", "p", seconds(0),
                               "username is not defined", "http://host", seconds(0), true},
                      ConfCase{"NoPassword", "http://host", "u", "", seconds(0),
                               "password is not defined", "http://host", seconds(0), false}),
    [](const auto& info) { return info.param.name; });

// --- replies -----------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  FakeThalon server;
};

TEST_F(ClientTest, NoContentIsSuccessForMakeRequestButNotForGet) {
  server.Enqueue("/x", Answer{204, ""});
  server.Enqueue("/x", Answer{204, ""});
  auto client = MustClient(server.url());
  TextBody body("{}\n");
  Reply put = client->MakeRequest("PUT", server.url() + "/x", &body);
  ASSERT_TRUE(put.ok()) << put.status.message();
  ASSERT_TRUE(put.response);
  EXPECT_EQ(put.response->StatusCode, 204);

  Reply get = client->Get(server.url() + "/x");
  EXPECT_FALSE(get.ok());
  ASSERT_TRUE(get.response);
  EXPECT_EQ(get.status.message(),
            "error: response returned status: 204 No Content. resource: " + server.url() + "/x");
}

TEST_F(ClientTest, NotFoundComesBackWithItsBody) {
  server.Enqueue("/missing", Answer{404, "no such thing"});
  server.Enqueue("/missing", Answer{404, "again"});
  auto client = MustClient(server.url());
  Reply reply = client->MakeRequest("POST", server.url() + "/missing", nullptr);
  EXPECT_EQ(reply.status.message(), "error: response returned status: 404 Not Found");
  ASSERT_TRUE(reply.response);
  EXPECT_EQ(reply.response->Body, "no such thing");

  Reply get = client->Get(server.url() + "/missing");
  EXPECT_EQ(get.status.message(), "error: response returned status: 404 Not Found. resource: " +
                                      server.url() + "/missing");
  ASSERT_TRUE(get.response);
  EXPECT_EQ(get.response->Body, "again");
}

TEST_F(ClientTest, SendsMethodBodyAndProcessorHeaders) {
  auto client = MustClient(server.url());
  TextBody body("{\"a\":\"<&>\"}\n");
  Reply reply = client->MakeRequest("PUT", server.url() + "/api/ping", &body,
                                    [](Request& r, const Serializable* payload) {
                                      EXPECT_NE(payload, nullptr);
                                      r.SetHeader("Authorization", "first");
                                      r.SetHeader("authorization", "token");
                                      r.SetHeader("Content-Type", "application/json");
                                      return Status::Ok();
                                    });
  ASSERT_TRUE(reply.ok()) << reply.status.message();
  auto got = server.RequestsTo("/api/ping");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, "{\"a\":\"<&>\"}\n");
  EXPECT_EQ(got[0].Header("Authorization"), "token");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

// A body that only streams: its pieces reach the server whole and in order, its length
// announced first.
class StreamedBody : public Serializable {
 public:
  explicit StreamedBody(size_t size) : size_(size) {}
  Result<std::string> Bytes() const override { return MakeError("not held in memory"); }
  Result<std::unique_ptr<BodyReader>> Reader() const override {
    class Pieces : public BodyReader {
     public:
      explicit Pieces(size_t size) : size_(size) {}
      uint64_t size() const override { return size_; }
      Result<size_t> Read(char* buf, size_t n) override {
        const size_t k = std::min({n, size_ - pos_, size_t{1000}});
        for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
        pos_ += k;
        return k;
      }

     private:
      size_t size_;
      size_t pos_ = 0;
    };
    return std::unique_ptr<BodyReader>(new Pieces(size_));
  }

 private:
  size_t size_;
};

TEST_F(ClientTest, StreamedBodyArrivesWhole) {
  auto client = MustClient(server.url());
  StreamedBody body(3'000'001);
  Reply reply = client->MakeRequest("PUT", server.url() + "/api/ping", &body);
  ASSERT_TRUE(reply.ok()) << reply.status.message();
  auto got = server.RequestsTo("/api/ping");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].Header("Content-Length"), "3000001");
  ASSERT_EQ(got[0].body.size(), 3'000'001u);
  bool same = true;
  for (size_t i = 0; i < got[0].body.size() && same; ++i) {
    same = got[0].body[i] == static_cast<char>('a' + i % 26);
  }
  EXPECT_TRUE(same);
}

TEST_F(ClientTest, BodyHeldInMemoryArrivesWholeWhateverItsSize) {
  auto client = MustClient(server.url());
  // One that fits beside the request head, and one far larger than a socket buffer.
  for (size_t size : {size_t{150}, size_t{1'500'003}}) {
    std::string text(size, 'x');
    for (size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
    TextBody body(text);
    Reply reply = client->MakeRequest("POST", server.url() + "/held", &body);
    ASSERT_TRUE(reply.ok()) << reply.status.message();
    auto got = server.RequestsTo("/held");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().Header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(got.back().body == text) << "body of " << size << " bytes differs";
  }
}

TEST_F(ClientTest, RequestWithoutBodyOrProcessorHasNoContentType) {
  auto client = MustClient(server.url());
  Reply reply = client->MakeRequest("PUT", server.url() + "/empty", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.status.message();
  auto got = server.RequestsTo("/empty");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
}

TEST(ClientErrors, FailuresBeforeSendingOpenNoConnection) {
  test::SilentListener listener;
  auto client = MustClient(listener.url());
  auto failing = [](Request&, const Serializable*) { return Status(MakeError("no token today")); };

  Reply made = client->MakeRequest("PUT", listener.url() + "/api/ping", nullptr, failing);
  EXPECT_EQ(made.status.message(), "no token today");
  EXPECT_FALSE(made.response);
  Reply got = client->Get(listener.url() + "/", failing);
  EXPECT_EQ(got.status.message(), "no token today");

  BrokenBody broken;
  Reply body = client->MakeRequest("PUT", listener.url() + "/", &broken);
  EXPECT_EQ(body.status.message(), "cannot render body");

  Reply method = client->MakeRequest("BAD METHOD", listener.url() + "/", nullptr);
  EXPECT_FALSE(method.ok());
  Reply url = client->MakeRequest("PUT", "http://[::1/", nullptr);
  EXPECT_FALSE(url.ok());
  Reply empty = client->MakeRequest("PUT", "", nullptr);
  EXPECT_FALSE(empty.ok());

  EXPECT_FALSE(listener.Connected());
}

TEST_F(ClientTest, BadUrlIsRefusedAfterGoodOnesOnTheSameThread) {
  auto client = MustClient(server.url());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->MakeRequest("PUT", server.url() + "/ok", nullptr).ok());
  }
  Reply bad = client->MakeRequest("PUT", "http://[::1/", nullptr);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.response);
  EXPECT_THAT(bad.status.message(), StartsWith("parse \"http://[::1/\": "));
  EXPECT_TRUE(client->MakeRequest("PUT", server.url() + "/ok", nullptr).ok());
  EXPECT_EQ(server.Count("/ok"), 3u);
}

TEST_F(ClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  auto client = MustClient(server.url());
  Reply reply =
      client->MakeRequest("PUT", server.url() + "/x", nullptr, [](Request& r, const Serializable*) {
        r.SetHeader("Authorization", "tok\r\nX-Injected: 1");
        return Status::Ok();
      });
  EXPECT_FALSE(reply.response);
  EXPECT_EQ(reply.status.message(), "error: response was empty for resource: " + server.url() +
                                        "/x: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.Requests().empty());
}

// The settings every request relies on are checked once, before the first client is made: a
// library that refuses one is named with the setting and its own reason, not found out later
// as a request that went out without it.
TEST(ClientErrors, HttpLibraryThatRefusesASettingIsReportedByName) {
  EXPECT_TRUE(InitHttp().ok()) << InitHttp().message();
  EXPECT_TRUE(CheckHttpLibrary("http,https").ok());
  // A protocol this library was not built with, as "https" is for one built without TLS.
  const Status refused = CheckHttpLibrary("http,gopherz");
  EXPECT_EQ(refused.message(),
            "the HTTP library refuses CURLOPT_PROTOCOLS_STR: Unsupported protocol");
}

TEST(ClientErrors, TransportFailureTexts) {
  std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/api/ping";
  auto client = MustClient("http://127.0.0.1");
  Reply made = client->MakeRequest("PUT", url, nullptr);
  EXPECT_FALSE(made.response);
  EXPECT_THAT(made.status.message(),
              StartsWith("error: response was empty for resource: " + url + ": "));
  const size_t cause = ("error: response was empty for resource: " + url + ": ").size();
  ASSERT_GT(made.status.message().size(), cause);
  // The transport's own text is written as this system's messages are: lower-case first.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(made.status.message()[cause])))
      << made.status.message();

  Reply got = client->Get(url);
  EXPECT_FALSE(got.response);
  EXPECT_FALSE(got.ok());
  EXPECT_THAT(got.status.message(), ::testing::Not(HasSubstr("response was empty")));
}

TEST(ClientErrors, TimeoutBoundsTheWholeExchange) {
  test::SilentListener listener;  // accepts in the kernel, never answers
  auto client = MustClient(listener.url(), nullptr, std::chrono::milliseconds(200));
  Reply reply = client->MakeRequest("PUT", listener.url() + "/api/ping", nullptr);
  EXPECT_FALSE(reply.response);
  EXPECT_THAT(
      reply.status.message(),
      StartsWith("error: response was empty for resource: " + listener.url() + "/api/ping: "));
}

TEST_F(ClientTest, EnormousReplyIsRefusedNotHeld) {
  server.Enqueue("/big", Answer{200, std::string(kMaxReplyBody + 1, 'x')});
  server.Enqueue("/ok", Answer{200, "fine"});
  auto client = MustClient(server.url());
  Reply reply = client->MakeRequest("PUT", server.url() + "/big", nullptr);
  EXPECT_FALSE(reply.response);
  EXPECT_EQ(reply.status.message(), "error: response was empty for resource: " + server.url() +
                                        "/big: reply body exceeds 67108864 bytes");
  // The client goes on working after the refused transfer.
  Reply next = client->MakeRequest("PUT", server.url() + "/ok", nullptr);
  ASSERT_TRUE(next.ok()) << next.status.message();
  EXPECT_EQ(next.response->Body, "fine");
}

TEST_F(ClientTest, ReplyBufferIsSizedFromContentLength) {
  // The body is held in one buffer of the announced size: no larger buffer from growing it
  // piece by piece (which would hold up to twice the reply).
  std::string big(3'000'001, 'r');
  big.front() = '[';
  big.back() = ']';
  server.Enqueue("/big", Answer{200, big});
  auto client = MustClient(server.url());
  Reply reply = client->MakeRequest("PUT", server.url() + "/big", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.status.message();
  EXPECT_TRUE(reply.response->Body == big);
  EXPECT_EQ(reply.response->Body.capacity(), big.size());
}

TEST_F(ClientTest, ConcurrentCallsShareOneClientAndReuseConnections) {
  auto client = MustClient(server.url());
  server.SetHandler("/echo", [](const testing::RecordedRequest& r) { return Answer{200, r.body}; });
  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        TextBody body(text);
        Reply reply = client->MakeRequest("POST", server.url() + "/echo", &body);
        if (!reply.ok() || reply.response->Body != text) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = server.RequestsTo("/echo");
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kCalls));
  std::set<int> connections;
  for (const auto& r : got) connections.insert(r.remote_port);
  // Connections are kept and reused: far fewer than one per call.
  EXPECT_LE(connections.size(), static_cast<size_t>(2 * kThreads));
}

TEST_F(ClientTest, RedirectsKeepOrDropTheBodyByTheirKind) {
  FakeThalon other;
  auto to = [](std::string location, int status) {
    return Answer{status, "", "text/plain", {{"Location", std::move(location)}}};
  };
  server.Enqueue("/keep", to("/kept", 307));
  server.Enqueue("/change", to(server.url() + "/changed", 302));
  server.Enqueue("/away", to(other.url() + "/there", 308));
  server.SetHandler("/loop", [&](const testing::RecordedRequest&) { return to("/loop", 301); });
  auto client = MustClient(server.url());
  auto token = [](Request& r, const Serializable*) {
    r.SetHeader("Authorization", "tok");
    return Status::Ok();
  };
  TextBody body("payload\n");

  ASSERT_TRUE(client->MakeRequest("PUT", server.url() + "/keep", &body, token).ok());
  auto kept = server.RequestsTo("/kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].method, "PUT");
  EXPECT_EQ(kept[0].body, "payload\n");
  EXPECT_EQ(kept[0].Header("Authorization"), "tok");

  ASSERT_TRUE(client->MakeRequest("POST", server.url() + "/change", &body, token).ok());
  auto changed = server.RequestsTo("/changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].method, "GET");
  EXPECT_EQ(changed[0].body, "");

  // The token stays with the host it was made for.
  ASSERT_TRUE(client->MakeRequest("PUT", server.url() + "/away", &body, token).ok());
  auto there = other.RequestsTo("/there");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].body, "payload\n");
  EXPECT_FALSE(there[0].HasHeader("Authorization"));

  Reply loop = client->MakeRequest("PUT", server.url() + "/loop", nullptr);
  EXPECT_FALSE(loop.response);
  EXPECT_EQ(loop.status.message(), "error: response was empty for resource: " + server.url() +
                                       "/loop: stopped after 10 redirects");
  EXPECT_EQ(server.Count("/loop"), 10u);
}

// --- proxy -------------------------------------------------------------------------------

TEST(ProxyTest, UnsetMeansDirect) {
  EnvGuard p("KESTOR_HTTP_PROXY", nullptr);
  EXPECT_FALSE(Proxy());
}

TEST(ProxyTest, UnparsableUrlIsReportedAndDisabled) {
  EnvGuard p("KESTOR_HTTP_PROXY", "http://user:secret@[::1");
  CaptureLog log;
  EXPECT_FALSE(Proxy());
  auto lines = log.Lines("invalid proxy URL: ");
  ASSERT_EQ(lines.size(), 1u) << log.Err();
  EXPECT_THAT(lines[0], HasSubstr(", proxy will be disabled"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("secret")));
}

// The journal shows the refused proxy as a warning (priority 4), not as information.
TEST(ProxyTest, RefusedProxyIsAWarning) {
  struct PrioritySink : logging::Sink {
    void Write(logging::Stream, std::string_view) override { priorities.push_back(-1); }
    void WriteWithPriority(logging::Stream, logging::Priority p, std::string_view) override {
      priorities.push_back(static_cast<int>(p));
    }
    std::vector<int> priorities;
  } sink;
  logging::Sink* previous = logging::SetSink(&sink);
  {
    EnvGuard p("KESTOR_HTTP_PROXY", "http://[::1");
    EXPECT_FALSE(Proxy());
  }
  logging::SetSink(previous);
  EXPECT_EQ(sink.priorities, std::vector<int>{4});
}

// A URL that parses but whose host no connection can reach is refused like an unparsable one.
TEST(ProxyTest, HostWithCharactersNoHostHoldsIsRefused) {
  struct Case {
    const char* url;
    const char* cause;  // nullptr: the proxy is kept
  };
  const Case cases[] = {
      {"http://a%zz:3128", "invalid URL escape \"%zz\""},
      {"http://proxy%:3128", "invalid URL escape \"%\""},
      {"http://a%20b:3128", "bad hostname"},
      {"http://proxy.example_1:3128", nullptr},
      {"http://pro%78y:3128", nullptr},  // a valid escape of "x"
      {"http://[::1]:3128", nullptr},
      {"http://user:p%zz@proxy:3128", nullptr},  // the escape is in the password, not the host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EnvGuard p("KESTOR_HTTP_PROXY", c.url);
    CaptureLog log;
    ProxyFunc fn = Proxy();
    auto lines = log.Lines("invalid proxy URL: ");
    if (c.cause == nullptr) {
      EXPECT_TRUE(fn);
      EXPECT_TRUE(lines.empty()) << log.Err();
      continue;
    }
    EXPECT_FALSE(fn);
    ASSERT_EQ(lines.size(), 1u) << log.Err();
    EXPECT_THAT(lines[0], HasSubstr(std::string("invalid proxy URL: ") + c.cause +
                                    ", proxy will be disabled"));
  }
}

TEST(ProxyTest, KestorProxyCarriesEveryRequest) {
  FakeThalon proxy;
  FakeThalon target;
  EnvGuard p("KESTOR_HTTP_PROXY", proxy.url().c_str());
  EnvGuard no("NO_PROXY", "127.0.0.1,localhost");
  EnvGuard no2("no_proxy", "127.0.0.1,localhost");
  ProxyFunc fn = Proxy();
  ASSERT_TRUE(fn);
  auto client = MustClient(target.url(), fn);
  Reply reply = client->MakeRequest("PUT", target.url() + "/api/ping", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.status.message();
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, target.url() + "/api/ping");  // absolute form: a proxy request
  EXPECT_EQ(target.Requests().size(), 0u);
}

TEST(ProxyTest, StandardProxyVariablesAreIgnored) {
  FakeThalon proxy;
  FakeThalon target;
  EnvGuard p("KESTOR_HTTP_PROXY", nullptr);
  EnvGuard a("http_proxy", proxy.url().c_str());
  EnvGuard b("HTTP_PROXY", proxy.url().c_str());
  EnvGuard c("https_proxy", proxy.url().c_str());
  EnvGuard d("HTTPS_PROXY", proxy.url().c_str());
  EnvGuard e("ALL_PROXY", proxy.url().c_str());
  EnvGuard f("all_proxy", proxy.url().c_str());
  auto client = MustClient(target.url(), Proxy());
  Reply made = client->MakeRequest("PUT", target.url() + "/api/ping", nullptr);
  ASSERT_TRUE(made.ok()) << made.status.message();
  Reply got = client->Get(target.url() + "/");
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(target.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

}  // namespace
}  // namespace rovuduv::control
