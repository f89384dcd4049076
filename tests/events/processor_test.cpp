#include "events/processor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "events_test_util.hpp"
#include "support/process.hpp"
#include "testing/env.hpp"
#include "trace/trace_test_util.hpp"
#include "trace/tracer.hpp"

namespace rovuduv::events {
namespace {

using ::rovuduv::testing::LinesContaining;
using test::Connect;
using test::Exchange;
using test::FaultyFileSystem;
using test::FileNames;
using test::ForPort;
using test::Head;
using test::ReadAnswer;
using test::Request;
using test::Rig;
using test::SendAll;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A body with members in another order and case, spacing, a member of another name and an
// integer above 2^53 inside "info".
const std::string kPosted =
    "[ {\"INFO\": {\"z\": 9007199254740993, \"a\": \"<x&y>\"}, \"Extra\": [1, 2],"
    " \"Type\": \"disk\", \"created\": 1700000000, \"source\": \"smartd\","
    " \"file\": [\"/dev/sda\"]} , {\"type\":\"idle\"}]";
// What Thalon must receive for it, written by hand.
const std::string kForwarded =
    R"([{"type":"disk","source":"smartd","created":1700000000,"reference":"",)"
    R"("info":{"a":"<x&y>","z":9007199254740993},"file":["/dev/sda"]},)"
    R"({"type":"idle","source":"","created":0,"reference":"","info":null,"file":null}])"
    "\n";

std::string ManyEvents(size_t n) {
  std::string list = "[";
  for (size_t i = 0; i < n; ++i) list += i == 0 ? "{}" : ",{}";
  return list + "]";
}

// "[]" compressed by gzip.
const std::string kGzippedList(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x8b\x8e\x05\x00\x29\xbb\x4c\x0d\x02\x00\x00"
    "\x00",
    22);

struct Row {
  const char* name;
  std::string request;
  int status;
  std::string body;  // exact ("{cache}" is the cache folder), or its start when `prefix`
  bool prefix = false;
  size_t forwards = 0;  // lists Thalon was sent
  size_t cached = 0;    // files left in the cache
  bool thalonUp = true;
  FaultyFileSystem::Call fault = FaultyFileSystem::Call::None;
};

TEST(EventExchange, EveryRowWithItsStatusTextAndLog) {
  const std::string deep(100000, '[');
  const std::string latin1 = "[{\"file\":[\"caf\xe9.txt\"]}]";
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n[]\r\n--b--\r\n";
  using Call = FaultyFileSystem::Call;
  const Row rows[] = {
      {"GET", Request("GET", "/", ""), 405, ""},
      {"PUT with a body", Request("PUT", "/x", "[]"), 405, ""},
      {"DELETE", Request("DELETE", "/a/b", ""), 405, ""},
      {"OPTIONS", Request("OPTIONS", "/", ""), 405, ""},
      {"post in lower case", Request("post", "/", "[]"), 405, ""},
      {"a method the server does not know", Request("PROPFIND", "/", ""), 405, ""},
      {"list forwarded", Request("POST", "/", kPosted), 200, "", false, 1},
      {"any path", Request("POST", "/some/path?x=1", "[]"), 200, "", false, 1},
      {"null", Request("POST", "/", "null"), 200, "", false, 1},
      {"a long path", Request("POST", "/" + std::string(8000, 'p'), "[]"), 200, "", false, 1},
      {"Host by name",
       "POST / HTTP/1.1\r\nHost: LOCALHOST:{port}\r\nContent-Length: 2\r\nConnection: close\r\n"
       "\r\n[]",
       200, "", false, 1},
      {"object", Request("POST", "/", R"({"type":"a"})"), 400,
       "cannot unmarshal event payload: cannot unmarshal object into value of type Events"},
      {"empty body", Request("POST", "/", ""), 400,
       "cannot unmarshal event payload: unexpected end of JSON input"},
      {"truncated", Request("POST", "/", R"([{"type":"a")"), 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101] parse error", true},
      {"byte order mark", Request("POST", "/", "\xef\xbb\xbf[]"), 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal"},
      {"not UTF-8: taken", Request("POST", "/", latin1), 200, "", false, 1},
      {"nested 100,000 deep", Request("POST", "/", deep), 400,
       "cannot unmarshal event payload: exceeded max depth"},
      {"wrong kind", Request("POST", "/", R"([{"created":"now"}])"), 400,
       R"(cannot unmarshal event payload: cannot unmarshal string into field "created" of type int64)"},
      {"10,000 events", Request("POST", "/", ManyEvents(10000)), 200, "", false, 1},
      {"10,001 events", Request("POST", "/", ManyEvents(10001)), 400,
       "cannot unmarshal event payload: more than 10000 events"},
      // The body is the bytes sent, whatever the headers say of them.
      {"JSON labelled gzip", Request("POST", "/", "[]", "Content-Encoding: gzip\r\n"), 200, "",
       false, 1},
      {"JSON labelled deflate", Request("POST", "/", "[]", "Content-Encoding: deflate\r\n"), 200,
       "", false, 1},
      {"JSON labelled br", Request("POST", "/", "[]", "Content-Encoding: br\r\n"), 200, "", false,
       1},
      {"gzip bytes are not undone",
       Request("POST", "/", kGzippedList, "Content-Encoding: gzip\r\n"), 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101]", true},
      {"JSON labelled multipart",
       Request("POST", "/", "[]", "Content-Type: multipart/form-data; boundary=b\r\n"), 200, "",
       false, 1},
      {"a multipart form is not parsed",
       Request("POST", "/", multipart, "Content-Type: multipart/form-data; boundary=b\r\n"), 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101]", true},
      {"a form of more than 8 KiB",
       Request("POST", "/", "[{\"type\":\"" + std::string(10000, 'f') + "\"}]",
               "Content-Type: application/x-www-form-urlencoded\r\n"),
       200, "", false, 1},
      // Web pages and names made to resolve to the loopback address.
      {"Origin", Request("POST", "/", "[]", "Origin: http://evil.example\r\n"), 403,
       "forbidden: a request with an Origin header comes from a web page"},
      {"Origin null", Request("GET", "/", "", "Origin: null\r\n"), 403,
       "forbidden: a request with an Origin header comes from a web page"},
      {"another Host",
       "POST / HTTP/1.1\r\nHost: evil.example:{port}\r\nContent-Length: 2\r\n\r\n[]", 403,
       "forbidden: Host must be 127.0.0.1:{port} or localhost:{port}"},
      {"Host without the port", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n[]",
       403, "forbidden: Host must be 127.0.0.1:{port} or localhost:{port}"},
      {"no Host", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n[]", 403,
       "forbidden: Host must be 127.0.0.1:{port} or localhost:{port}"},
      {"Thalon down: cached", Request("POST", "/", kPosted), 200, "", false, 1, 1, false},
      {"Thalon down, disk full", Request("POST", "/", kPosted), 500,
       "cannot save events to local cache, events will not be publised: write {cache}/0.ev: no "
       "space left on device",
       false, 1, 0, false, Call::Write},
      {"Thalon down, I/O error at sync", Request("POST", "/", kPosted), 500,
       "cannot save events to local cache, events will not be publised: sync {cache}/0.ev: "
       "input/output error",
       false, 1, 0, false, Call::Fsync},
      {"Thalon down, I/O error at rename", Request("POST", "/", kPosted), 500,
       "cannot save events to local cache, events will not be publised: rename {cache}/0.ev: "
       "input/output error",
       false, 1, 0, false, Call::Rename},
  };
  for (const Row& row : rows) {
    Rig rig(EventProcessorOptions{.forwardLoop = false});
    rig.ThalonTakesEvents(row.thalonUp);
    rig.fs.Fail(row.fault, row.fault == Call::Write ? ENOSPC : EIO);
    int port = rig.Start();
    ASSERT_GT(port, 0);
    rig.log.Clear();

    auto answer = Exchange(port, row.request);
    std::string expected = ForPort(port, row.body);
    if (size_t at = expected.find("{cache}"); at != std::string::npos) {
      expected.replace(at, 7, rig.cacheDir);
    }
    EXPECT_EQ(answer.status, row.status) << row.name;
    if (row.prefix) {
      EXPECT_THAT(answer.body, StartsWith(expected)) << row.name;
    } else {
      EXPECT_EQ(answer.body, expected) << row.name;
    }
    // No answer carries a library's exception text.
    EXPECT_THAT(answer.head, ::testing::Not(HasSubstr("EXCEPTION"))) << row.name;
    // A non-empty answer is the one line on the KESTOR error logger; nothing else is logged.
    if (row.body.empty()) {
      EXPECT_EQ(rig.log.Err(), "") << row.name;
    } else {
      auto lines = LinesContaining(rig.log.Err(), "KESTOR ERROR: ");
      ASSERT_THAT(lines, SizeIs(1)) << row.name;
      EXPECT_THAT(lines[0], EndsWith("KESTOR ERROR: " + answer.body)) << row.name;
    }
    EXPECT_THAT(rig.Forwarded(), SizeIs(row.forwards)) << row.name;
    EXPECT_THAT(FileNames(rig.cacheDir), SizeIs(row.cached)) << row.name;
  }
}

TEST(EventExchange, ThalonReceivesTheEventsInTheirOwnForm) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  int port = rig.Start();
  ASSERT_EQ(Exchange(port, Request("POST", "/", kPosted)).status, 200);
  ASSERT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  ASSERT_EQ(Exchange(port, Request("POST", "/", "null")).status, 200);
  ASSERT_EQ(Exchange(port, Request("POST", "/", "[{\"file\":[\"caf\xe9\"]}]")).status, 200);
  EXPECT_THAT(rig.Forwarded(),
              ElementsAre(kForwarded, "[]\n", "null\n",
                          R"([{"type":"","source":"","created":0,"reference":"","info":null,)"
                          "\"file\":[\"caf\xef\xbf\xbd\"]}]\n"));
  auto sent = rig.thalon.RequestsTo("/api/event");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].Header("Authorization").empty());
  EXPECT_THAT(FileNames(rig.cacheDir), IsEmpty());
}

// What a sender labels its body with changes nothing: with Thalon down, the cache holds the
// bytes as they were sent.
TEST(EventExchange, TheCacheHoldsTheBytesAsSent) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.clock.Set(1, std::chrono::nanoseconds(1));
  rig.ThalonTakesEvents(false);
  int port = rig.Start();
  const std::string body = "[ {\"type\" : \"x\"} ]";
  for (const char* header : {"Content-Encoding: gzip\r\n", "Content-Encoding: br\r\n",
                             "Content-Type: multipart/form-data; boundary=b\r\n"}) {
    ASSERT_EQ(Exchange(port, Request("POST", "/", body, header)).status, 200) << header;
  }
  // Chunks are taken as the bytes they carry.
  ASSERT_EQ(
      Exchange(port, Head("POST", "/", "Transfer-Encoding: chunked\r\n") +
                         "Connection: close\r\n\r\n5\r\n[ {\"t\r\nD;ext=1\r\nype\" : \"x\"} ]\r\n"
                         "0\r\nTrailer: x\r\n\r\n")
          .status,
      200);
  auto names = FileNames(rig.cacheDir);
  ASSERT_THAT(names, SizeIs(4));
  for (const auto& n : names) EXPECT_EQ(*ReadFile(rig.cacheDir + "/" + n), body) << n;
}

// A POST with neither a length nor chunks has an empty body, answered at once; a length over
// the bound is refused before any of the body is read. The sender here keeps its connection
// open and sends no body: an answer that waited for it would never come.
TEST(EventExchange, EmptyAndOversizedBodiesAreAnsweredAtOnce) {
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.limits.requestDeadline = std::chrono::seconds(60);
  Rig rig(std::move(o));
  int port = rig.Start();
  const struct {
    std::string head;
    int status;
    std::string text;
  } cases[] = {
      {Head("POST", "/") + "\r\n", 400,
       "cannot unmarshal event payload: unexpected end of JSON input"},
      {Head("POST", "/", "Content-Length: 16777217\r\n") + "\r\n[", 413,
       "event payload too large: more than 16777216 bytes"},
      {Head("POST", "/", "Content-Length: 99999999999999999999999\r\n") + "\r\n", 413,
       "event payload too large: more than 16777216 bytes"},
      {Head("POST", "/", "Content-Length: 16777217\r\nExpect: 100-continue\r\n") + "\r\n", 413,
       "event payload too large: more than 16777216 bytes"},
      {Head("POST", "/", "Transfer-Encoding: chunked\r\n") + "\r\n1000001\r\n", 413,
       "event payload too large: more than 16777216 bytes"},
      {Head("POST", "/", "Content-Length: 2\r\nContent-Length: 3\r\n") + "\r\n[]", 400,
       "cannot read event payload: conflicting Content-Length"},
      {Head("POST", "/", "Content-Length: -2\r\n") + "\r\n[]", 400,
       "cannot read event payload: bad Content-Length"},
      {Head("POST", "/", "Transfer-Encoding: gzip, chunked\r\n") + "\r\n", 501,
       "cannot read event payload: only the chunked transfer coding is taken"},
      {Head("POST", "/", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n") + "\r\n", 400,
       "cannot read event payload: both Transfer-Encoding and Content-Length"},
  };
  for (const auto& c : cases) {
    rig.log.Clear();
    int fd = Connect(port);
    ASSERT_TRUE(SendAll(fd, ForPort(port, c.head)));
    auto answer = ReadAnswer(fd);
    ::close(fd);
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_EQ(answer.body, c.text) << c.head;
    EXPECT_THAT(answer.head, ::testing::Not(HasSubstr("100 Continue"))) << c.head;
    EXPECT_THAT(LinesContaining(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(c.text)));
  }
  EXPECT_THAT(rig.Forwarded(), IsEmpty());
}

// With Thalon down, each post leaves one file with the bytes as posted; once Thalon is back,
// one pass sends them in posting order and deletes them.
TEST(EventCacheLoop, CachedPostsGoOutInOrderOncePassAndAreDeleted) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.clock.Set(1700000000000000000, std::chrono::milliseconds(1));
  rig.ThalonTakesEvents(false);
  int port = rig.Start();
  const std::string bodies[] = {kPosted, "[ ]", R"([{"type":"third","unknown":{"a":[1]}}])"};
  for (const auto& body : bodies) ASSERT_EQ(Exchange(port, Request("POST", "/", body)).status, 200);

  EXPECT_THAT(
      FileNames(rig.cacheDir),
      ElementsAre("1700000000000000000.ev", "1700000000001000000.ev", "1700000000002000000.ev"));
  EXPECT_EQ(*ReadFile(rig.cacheDir + "/1700000000000000000.ev"), bodies[0]);
  EXPECT_EQ(*ReadFile(rig.cacheDir + "/1700000000001000000.ev"), bodies[1]);
  EXPECT_EQ(*ReadFile(rig.cacheDir + "/1700000000002000000.ev"), bodies[2]);
  ASSERT_THAT(rig.Forwarded(), SizeIs(3));

  rig.ThalonTakesEvents(true);
  EXPECT_TRUE(rig.processor->passCache());
  auto forwarded = rig.Forwarded();
  ASSERT_THAT(forwarded, SizeIs(6));
  EXPECT_EQ(forwarded[3], kForwarded);
  EXPECT_EQ(forwarded[4], "[]\n");
  EXPECT_EQ(forwarded[5],
            R"([{"type":"third","source":"","created":0,"reference":"","info":null,"file":null}])"
            "\n");
  EXPECT_THAT(FileNames(rig.cacheDir), IsEmpty());
  EXPECT_THAT(rig.clock.sleeps(), IsEmpty());
  EXPECT_EQ(rig.log.Err(), "");
}

// Posts at the same instant from several senders are all kept.
TEST(EventCacheLoop, ConcurrentPostsAtOneInstantAreAllKept) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.clock.Set(777);  // the clock stands still
  rig.ThalonTakesEvents(false);
  int port = rig.Start();
  constexpr int kSenders = 8;
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      std::string body = "[{\"type\":\"" + std::to_string(i) + "\"}]";
      if (Exchange(port, Request("POST", "/", body)).status == 200) ++ok;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(ok.load(), kSenders);
  std::vector<std::string> names = FileNames(rig.cacheDir);
  ASSERT_THAT(names, SizeIs(kSenders));
  EXPECT_EQ(names.front(), "777.ev");
  EXPECT_EQ(names.back(), "784.ev");
  std::vector<std::string> bodies;
  for (const auto& n : names) bodies.push_back(*ReadFile(rig.cacheDir + "/" + n));
  std::sort(bodies.begin(), bodies.end());
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(bodies[i], "[{\"type\":\"" + std::to_string(i) + "\"}]");
  }
}

// A file that is not JSON is logged and waited on in every pass, never deleted, and the files
// after it still go out.
TEST(EventCacheLoop, AFileThatIsNotJsonHoldsNothingBack) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/1.ev", "[]", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/2-notes", "not json", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/3.ev", "null", 0644).ok());
  // Unfinished writes and folders are not the loop's.
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/.tmp-ev.9", "half", 0644).ok());
  std::filesystem::create_directory(rig.cacheDir + "/4.ev");

  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_TRUE(rig.processor->passCache());
    auto lines = LinesContaining(rig.log.Err(), "KESTOR ERROR: ");
    ASSERT_THAT(lines, SizeIs(pass));
    EXPECT_THAT(lines.back(),
                EndsWith("KESTOR ERROR: cannot unmarshal event data from local cache: "
                         "[json.exception.parse_error.101] parse error at line 1, column "
                         "2: syntax error while parsing value - invalid literal"));
    EXPECT_THAT(rig.clock.sleeps(), SizeIs(pass));
  }
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n", "null\n"));
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre(".tmp-ev.9", "2-notes", "4.ev"));
}

TEST(EventCacheLoop, EachFailureWaitsAndTheLoopGoesOn) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.ThalonTakesEvents(false);
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/1.ev", "[]", 0644).ok());
  // A file too large to be one of the port's.
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/2.ev", std::string((16 << 20) + 1, ' '), 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/3.ev", "null", 0644).ok());

  // Two passes: three failures and the wait at the end of each pass.
  rig.processor->processCache(rig.clock.StopAfter(8));
  EXPECT_THAT(rig.clock.sleeps(), SizeIs(8));
  for (auto w : rig.clock.sleeps()) EXPECT_EQ(w, std::chrono::seconds(30));
  const std::string submit =
      "KESTOR ERROR: cannot submit events: cannot sumbit events: busy - error: response returned "
      "status: 503 Service Unavailable";
  const std::string unreadable = "KESTOR ERROR: cannot read file '" + rig.cacheDir +
                                 "/2.ev' from local cache: read " + rig.cacheDir +
                                 "/2.ev: larger than 16777216 bytes";
  auto lines = LinesContaining(rig.log.Err(), "KESTOR ERROR: ");
  ASSERT_THAT(lines, SizeIs(6));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_THAT(lines[pass * 3], EndsWith(submit));
    EXPECT_THAT(lines[pass * 3 + 1], EndsWith(unreadable));
    EXPECT_THAT(lines[pass * 3 + 2], EndsWith(submit));
  }
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n", "null\n", "[]\n", "null\n"));
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre("1.ev", "2.ev", "3.ev"));
}

// What the agent did not write there as a plain file of its own is never read: a link, a
// FIFO, a file with a second link, a file of another user. Each is set aside once, with one
// line, and what follows still goes out.
TEST(EventCacheLoop, EntriesThatAreNotTheAgentsOwnAreSetAside) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  const std::string& dir = rig.cacheDir;
  rovuduv::testing::TempDir elsewhere;
  ASSERT_TRUE(WriteFileAtomic(elsewhere / "secret", "[{\"type\":\"secret\"}]", 0600).ok());
  std::filesystem::create_symlink(elsewhere / "secret", dir + "/1.ev");
  ASSERT_EQ(::mkfifo((dir + "/2.ev").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(dir + "/3.ev", "[{\"type\":\"linked\"}]", 0644).ok());
  std::filesystem::create_hard_link(dir + "/3.ev", elsewhere / "link");
  ASSERT_TRUE(WriteFileAtomic(dir + "/4.ev", "[{\"type\":\"foreign\"}]", 0644).ok());
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir + "/4.ev").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(WriteFileAtomic(dir + "/5.ev", "[]", 0644).ok());

  EXPECT_TRUE(rig.processor->passCache());
  std::vector<std::string> forwarded = {"[]\n"};
  if (!root) {
    forwarded.insert(forwarded.begin(), R"([{"type":"foreign","source":"","created":0,)"
                                        R"("reference":"","info":null,"file":null}])"
                                        "\n");
  }
  EXPECT_EQ(rig.Forwarded(), forwarded);
  auto lines = LinesContaining(rig.log.Err(), "KESTOR ERROR: ");
  std::vector<std::string> expected = {
      "cannot read file '" + dir +
          "/1.ev' from local cache: not a regular file, set aside as "
          "1.ev.bad",
      "cannot read file '" + dir +
          "/2.ev' from local cache: not a regular file, set aside as "
          "2.ev.bad",
      "cannot read file '" + dir + "/3.ev' from local cache: has 2 links, set aside as 3.ev.bad"};
  if (root) {
    expected.push_back("cannot read file '" + dir +
                       "/4.ev' from local cache: owned by uid 65534, set aside as 4.ev.foreign");
  }
  ASSERT_THAT(lines, SizeIs(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_THAT(lines[i], EndsWith(expected[i]));
  // Nothing was waited on, and the next pass finds nothing more to say.
  EXPECT_THAT(rig.clock.sleeps(), IsEmpty());
  rig.log.Clear();
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_EQ(rig.log.Err(), "");
  if (root) {
    EXPECT_THAT(FileNames(dir), ElementsAre("1.ev.bad", "2.ev.bad", "3.ev.bad", "4.ev.foreign"));
  }
  EXPECT_EQ(*ReadFile(elsewhere / "secret"), "[{\"type\":\"secret\"}]");
}

// A list Thalon refuses for good (400, 413, 422) three times is set aside as "<name>.refused"
// with one line, kept, and never sent again; a 5xx or a lost connection neither counts nor
// ends the count. The files after it go on every pass.
TEST(EventCacheLoop, AListThatThalonRefusesThreeTimesIsSetAside) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/1.ev", R"([{"type":"bad"}])", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/2.ev", R"([{"type":"good"}])", 0644).ok());
  rig.thalon.SetHandler("/api/event", [](const testing::RecordedRequest& r) {
    return r.body.find("\"bad\"") != std::string::npos ? testing::Answer{422, "no"}
                                                       : testing::Answer{200, ""};
  });
  const std::string bad = R"([{"type":"bad","source":"","created":0,"reference":"",)"
                          R"("info":null,"file":null}])"
                          "\n";
  EXPECT_TRUE(rig.processor->passCache());
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/3.ev", R"([{"type":"good"}])", 0644).ok());
  rig.thalon.Enqueue("/api/event", testing::Answer{503, "busy"});  // does not count
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre("1.ev"));
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre("1.ev.refused"));
  EXPECT_EQ(*ReadFile(rig.cacheDir + "/1.ev.refused"), R"([{"type":"bad"}])");
  EXPECT_THAT(LinesContaining(rig.log.Err(), "set aside"),
              ElementsAre(EndsWith("thalon refused the events of cache file '" + rig.cacheDir +
                                   "/1.ev' 3 times in a row (status 422), set aside as "
                                   "1.ev.refused")));
  // Four tries of the refused list (one a 503), never again after.
  auto sent = [&] {
    auto all = rig.Forwarded();
    return std::count(all.begin(), all.end(), bad);
  };
  EXPECT_EQ(sent(), 4);
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_EQ(sent(), 4);
  // Waits: one per refusal that was not the last.
  EXPECT_THAT(rig.clock.sleeps(), SizeIs(3));
}

// The folder removed while the agent runs: posts that need the cache get 500, the loop logs
// each attempt; once the folder is back both work again.
TEST(EventCacheLoop, ACacheFolderThatVanished) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.clock.Set(99);
  rig.ThalonTakesEvents(false);
  int port = rig.Start();
  std::filesystem::remove_all(rig.cacheDir);

  auto answer = Exchange(port, Request("POST", "/", "[]"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "cannot save events to local cache, events will not be publised: open " +
                             rig.cacheDir + ": no such file or directory");
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_THAT(
      LinesContaining(rig.log.Err(), "KESTOR ERROR: cannot read directory '" + rig.cacheDir +
                                         "': open " + rig.cacheDir + ": no such file or directory"),
      SizeIs(1));
  EXPECT_THAT(rig.clock.sleeps(), IsEmpty());  // the loop's own wait follows the pass

  std::filesystem::create_directory(rig.cacheDir);
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(FileNames(rig.cacheDir), SizeIs(1));
}

// The cache folder is asked for (a traced call) when the forwarding loop begins and when a
// post is cached, not when the processor is made.
TEST(EventCacheLoop, TheFolderIsFoundWhenTheLoopBeginsAndForEachCachedPost) {
  rovuduv::testing::TempDir home;
  std::filesystem::create_directories(home / "data/events");
  rovuduv::testing::ScopedEnv env("KESTOR_HOME", home.path());
  auto lines = std::make_shared<trace::test::LineList>();
  trace::Options to;
  to.CustomLogger = lines;
  trace::test::ScopedTracer tracer(trace::newTrace(to));

  Rig rig;
  rig.ThalonTakesEvents(false);
  rig.clock.Block();  // the loop waits after its first pass until it is stopped
  control::Thalon& ctl = *rig.ctl;
  rig.processor.reset();
  EventProcessorOptions o;
  o.port = 0;
  o.clock = &rig.clock;
  auto eventsDirLines = [&] {
    std::vector<std::string> found;
    for (const auto& l : lines->lines()) {
      if (l.find("eventsDir") != std::string::npos) found.push_back(l);
    }
    return found;
  };
  EventProcessor processor(ctl, std::move(o));
  EXPECT_THAT(eventsDirLines(), IsEmpty());

  processor.Start();
  int port = *processor.WaitListening();
  ASSERT_TRUE(rovuduv::testing::WaitUntil([&] { return eventsDirLines().size() == 2; },
                                          std::chrono::seconds(10), std::chrono::milliseconds(10)));
  EXPECT_THAT(eventsDirLines(),
              ElementsAre(EndsWith("ENTER: eventsDir\n"), EndsWith("EXIT:  eventsDir\n")));
  ASSERT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(eventsDirLines(), SizeIs(4));
  EXPECT_THAT(FileNames(home / "data/events"), SizeIs(1));
  // A forwarded post needs no cache.
  rig.ThalonTakesEvents(true);
  ASSERT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(eventsDirLines(), SizeIs(4));
}

}  // namespace
}  // namespace rovuduv::events
