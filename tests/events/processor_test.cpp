#include "events/processor.hpp"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "events_test_util.hpp"

namespace rovuduv::events {
namespace {

using test::Exchange;
using test::FileNames;
using test::LinesWith;
using test::Request;
using test::Rig;
using ::testing::ElementsAre;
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

struct Row {
  const char* name;
  std::string request;
  bool thalonUp = true;
  bool cacheFull = false;
  int status;
  std::string body;  // exact, or its start when `prefix`
  bool prefix = false;
  size_t forwards = 0;  // lists Thalon was sent
  size_t cached = 0;    // files left in the cache
};

TEST(EventExchange, EveryRowWithItsStatusTextAndLog) {
  const std::string deep(100000, '[');
  const Row rows[] = {
      {"GET", Request("GET", "/", ""), true, false, 405, ""},
      {"PUT with a body", Request("PUT", "/x", "[]"), true, false, 405, ""},
      {"DELETE", Request("DELETE", "/a/b", ""), true, false, 405, ""},
      {"OPTIONS", Request("OPTIONS", "/", ""), true, false, 405, ""},
      {"post in lower case", Request("post", "/", "[]"), true, false, 405, ""},
      {"a method the server does not know", Request("PROPFIND", "/", ""), true, false, 405, ""},
      {"list forwarded", Request("POST", "/", kPosted), true, false, 200, "", false, 1},
      {"any path", Request("POST", "/some/path?x=1", "[]"), true, false, 200, "", false, 1},
      {"null", Request("POST", "/", "null"), true, false, 200, "", false, 1},
      {"a long path", Request("POST", "/" + std::string(8000, 'p'), "[]"), true, false, 200, "",
       false, 1},
      {"object", Request("POST", "/", R"({"type":"a"})"), true, false, 400,
       "cannot unmarshal event payload: cannot unmarshal object into value of type Events"},
      {"empty body", Request("POST", "/", ""), true, false, 400,
       "cannot unmarshal event payload: unexpected end of JSON input"},
      {"truncated", Request("POST", "/", R"([{"type":"a")"), true, false, 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101] parse error", true},
      {"not UTF-8", Request("POST", "/", "[{\"type\":\"\xff\"}]"), true, false, 400,
       "cannot unmarshal event payload: [json.exception.parse_error.101] parse error", true},
      {"nested 100,000 deep", Request("POST", "/", deep), true, false, 400,
       "cannot unmarshal event payload: exceeded max depth"},
      {"wrong kind", Request("POST", "/", R"([{"created":"now"}])"), true, false, 400,
       R"(cannot unmarshal event payload: cannot unmarshal string into field "created" of type int64)"},
      {"Thalon down: cached", Request("POST", "/", kPosted), false, false, 200, "", false, 1, 1},
      {"Thalon down, cache full", Request("POST", "/", kPosted), false, true, 500,
       "cannot save events to local cache, events will not be publised: write "
       "/cache/1.ev: no space left on device",
       false, 1, 0},
  };
  for (const Row& row : rows) {
    EventProcessorOptions o;
    o.forwardLoop = false;
    if (row.cacheFull) {
      o.save = [](std::string_view) -> Result<std::string> {
        return MakeError("write /cache/1.ev: no space left on device");
      };
    }
    Rig rig(std::move(o));
    rig.ThalonTakesEvents(row.thalonUp);
    int port = rig.Start();
    ASSERT_GT(port, 0);
    rig.log.Clear();

    auto answer = Exchange(port, row.request);
    EXPECT_EQ(answer.status, row.status) << row.name;
    if (row.prefix) {
      EXPECT_THAT(answer.body, StartsWith(row.body)) << row.name;
    } else {
      EXPECT_EQ(answer.body, row.body) << row.name;
    }
    // A non-empty answer is the one line on the KESTOR error logger; nothing else is logged.
    if (row.body.empty()) {
      EXPECT_EQ(rig.log.Err(), "") << row.name;
    } else {
      auto lines = LinesWith(rig.log.Err(), "KESTOR ERROR: ");
      ASSERT_THAT(lines, SizeIs(1)) << row.name;
      EXPECT_THAT(lines[0], ::testing::EndsWith("KESTOR ERROR: " + answer.body)) << row.name;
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
  EXPECT_THAT(rig.Forwarded(), ElementsAre(kForwarded, "[]\n", "null\n"));
  auto sent = rig.thalon.RequestsTo("/api/event");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].Header("Authorization").empty());
  EXPECT_THAT(FileNames(rig.cacheDir), IsEmpty());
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
  EXPECT_THAT(rig.clock.Waits(), IsEmpty());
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
    auto lines = LinesWith(rig.log.Err(), "KESTOR ERROR: ");
    ASSERT_THAT(lines, SizeIs(pass));
    EXPECT_THAT(lines.back(), ::testing::EndsWith(
                                  "KESTOR ERROR: cannot unmarshal event data from local cache: "
                                  "[json.exception.parse_error.101] parse error at line 1, column "
                                  "2: syntax error while parsing value - invalid literal"));
    EXPECT_THAT(rig.clock.Waits(), SizeIs(pass));
  }
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n", "null\n"));
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre(".tmp-ev.9", "2-notes", "4.ev"));
}

TEST(EventCacheLoop, EachFailureWaitsAndTheLoopGoesOn) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  rig.ThalonTakesEvents(false);
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/1.ev", "[]", 0644).ok());
  // An entry that cannot be read: a link to nothing.
  std::filesystem::create_symlink(rig.cacheDir + "/nowhere", rig.cacheDir + "/2.ev");
  ASSERT_TRUE(WriteFileAtomic(rig.cacheDir + "/3.ev", "null", 0644).ok());

  // Two passes: three failures and the wait at the end of each pass.
  rig.processor->processCache(rig.clock.StopAfter(8));
  EXPECT_THAT(rig.clock.Waits(), SizeIs(8));
  for (auto w : rig.clock.Waits()) EXPECT_EQ(w, std::chrono::seconds(30));
  const std::string submit =
      "KESTOR ERROR: cannot submit events: cannot sumbit events: busy - error: response returned "
      "status: 503 Service Unavailable";
  const std::string unreadable = "KESTOR ERROR: cannot read file '" + rig.cacheDir +
                                 "/2.ev' from local cache: open " + rig.cacheDir +
                                 "/2.ev: no such file or directory";
  auto lines = LinesWith(rig.log.Err(), "KESTOR ERROR: ");
  ASSERT_THAT(lines, SizeIs(6));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_THAT(lines[pass * 3], ::testing::EndsWith(submit));
    EXPECT_THAT(lines[pass * 3 + 1], ::testing::EndsWith(unreadable));
    EXPECT_THAT(lines[pass * 3 + 2], ::testing::EndsWith(submit));
  }
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n", "null\n", "[]\n", "null\n"));
  EXPECT_THAT(FileNames(rig.cacheDir), ElementsAre("1.ev", "2.ev", "3.ev"));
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
                             rig.cacheDir + "/99.ev: no such file or directory");
  EXPECT_TRUE(rig.processor->passCache());
  EXPECT_THAT(
      LinesWith(rig.log.Err(), "KESTOR ERROR: cannot read directory '" + rig.cacheDir + "': open " +
                                   rig.cacheDir + ": no such file or directory"),
      SizeIs(1));
  EXPECT_THAT(rig.clock.Waits(), IsEmpty());  // the loop's own wait follows the pass

  std::filesystem::create_directory(rig.cacheDir);
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(FileNames(rig.cacheDir), SizeIs(1));
}

}  // namespace
}  // namespace rovuduv::events
