/*
 * Drives the CVE exporter against a fake control plane and temporary folders, for the greater part
 * step by step on the test's own thread: startUp makes the first pass over the folder, poll fills
 * the queue and uploadNext takes one report from it. RecordingClock stands in for the waits, and
 * its hook lets a test change files in the middle of one. What the exporter did is then judged
 * from the bodies the server received, the log lines and the files left in the folder. The last
 * test instead lets Start run its own threads on a clock a thousand times faster.
 */
#include "cve/exporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "cve/random_delay.hpp"
#include "logging/capture.hpp"
#include "support/fake_thalon.hpp"
#include "testing/env.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::cve {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::TempDir;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kHost[] = "cve-host-uuid";

// The upload body for a report whose Base64 text is given (worked out with base64(1)).
std::string Body(const std::string& base64) {
  // The text ends in a quote, a brace and a newline; the byte-for-byte test counts on these three
  // characters when it cuts the Base64 text out of a large body.
  return std::string("{\"host_uuid\":\"") + kHost + "\",\"report\":\"" + base64 + "\"}\n";
}

void Write(const std::string& path, const std::string& bytes) {
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Lines(const std::string& text) { return testing::UnstampedLines(text); }

// Never waits: records each sleep, and runs the hook while "asleep". Its time is an hour
// ahead, so a report written by a test has stood still long enough, unless the test sets
// another time.
class RecordingClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now; }
  // The wait is recorded before the hook runs, and the hook runs on the caller's thread, so
  // whatever it does to the files is done when the exporter goes on. A default stop token can
  // never be stopped, so such a sleep reports that it ran to its end.
  bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
    sleeps.push_back(d);
    if (onSleep) onSleep(d);
    return !stop.stop_requested();
  }
  std::vector<nanoseconds> sleeps;
  std::function<void(nanoseconds)> onSleep;
  // Set once when the clock is built; sleeping does not move it. A test that cares about a
  // report's age has to set both this and the file's own time.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::now() + std::chrono::hours(1);
};

class ExporterTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, which is why the tests use ctl
  // without checking it.
  void SetUp() override {
    control::ThalonOptions opts;
    opts.ThalonURI = server.url();
    opts.Info.HostID = kHost;
    auto t = control::NewThalon(nullptr, std::move(opts));
    ASSERT_TRUE(t.ok()) << t.message();
    ctl = std::move(t).value();
    // Drops what building the client may have logged, so that a test can compare the complete log.
    log.Clear();
  }

  // An exporter of `folder` whose delays come from `delays` in order (257 s when it runs
  // out) and whose drawn ranges are recorded.
  std::unique_ptr<CVEExporter> Exporter(const std::string& folder) {
    ExporterEnv env;
    env.clock = &clock;
    // Reports take their delays in the order they leave the queue, not the order they were
    // written. The function holds a pointer to the fixture, as the clock does, so an exporter must
    // not outlive it; one local to a test body is gone before the fixture.
    env.drawDelay = [this](int64_t minutes) {
      drawnFor.push_back(minutes);
      if (delays.empty()) return seconds(257);
      seconds d = delays.front();
      delays.pop_front();
      return d;
    };
    return NewCVEExporter(*ctl, folder, std::move(env));
  }

  // Refused uploads are in here too: a report answered with 503 and then accepted shows up twice.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> bodies;
    for (const auto& r : server.RequestsTo("/cve/upload")) bodies.push_back(r.body);
    return bodies;
  }

  rovuduv::testing::ScopedEnv noProxy{"KESTOR_HTTP_PROXY", nullptr};
  FakeThalon server;
  // Declared after the server, so the client is destroyed first, while the server it talks to
  // still exists.
  std::unique_ptr<control::Thalon> ctl;
  logging::ScopedCapture log;
  RecordingClock clock;
  std::deque<seconds> delays;
  std::vector<int64_t> drawnFor;
  TempDir tmp;
};

TEST_F(ExporterTest, StartUpPassUploadsOnlyReportsInNameOrderWithoutDelay) {
  const std::string dir = tmp / "cve";
  fs::create_directory(dir);
  // Written before a.json, so an exporter that followed the order of creation would fail the order
  // check below.
  Write(dir + "/z.json", "[]");
  Write(dir + "/a.json", "{\"cve\":\"CVE-2024-0001\"}");
  Write(dir + "/b.JSON", "{}");
  Write(dir + "/c.json.tmp", "{}");
  // Has the right ending but is a folder. It is passed over without a word, unlike the FIFO in the
  // set-aside test, which costs an error line; the empty error log below checks this.
  fs::create_directory(dir + "/d.json");

  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());

  // Done on the calling thread: both went up before startUp returned.
  EXPECT_THAT(Uploads(), ElementsAre(Body("eyJjdmUiOiJDVkUtMjAyNC0wMDAxIn0="), Body("W10=")));
  for (const auto& r : server.RequestsTo("/cve/upload")) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("Authorization").empty());
  }
  // The start-up pass also goes through the clock, with a wait of zero for each of its two
  // reports, and never asks for a drawn delay.
  EXPECT_THAT(clock.sleeps, ElementsAre(nanoseconds(0), nanoseconds(0)));
  EXPECT_THAT(drawnFor, IsEmpty());
  EXPECT_FALSE(fs::exists(dir + "/a.json"));
  EXPECT_FALSE(fs::exists(dir + "/z.json"));
  EXPECT_TRUE(fs::exists(dir + "/b.JSON"));
  EXPECT_TRUE(fs::exists(dir + "/c.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir + "/d.json"));
  EXPECT_THAT(Lines(log.Out()),
              ElementsAre("KESTOR INFO: inspecting CVE path for existing reports",
                          "KODO INFO: new CVE report detected: " + dir + "/a.json",
                          "KODO INFO: staggering publication by 0s",
                          "KODO INFO: CVE report " + dir + "/a.json posted successfully",
                          "KODO INFO: new CVE report detected: " + dir + "/z.json",
                          "KODO INFO: staggering publication by 0s",
                          "KODO INFO: CVE report " + dir + "/z.json posted successfully",
                          "KESTOR INFO: starting CVE exporter, listening for reports at " + dir +
                              ", a delay of up to 5 minutes will be applied before uploading "
                              "a file"));
  EXPECT_EQ(log.Err(), "");

  // The uploaded ones are gone; nothing else is new.
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 0u);
}

TEST_F(ExporterTest, MissingFolderIsCreatedWith0755AndTheGivenPathMadeAbsolute) {
  // New folders lose the bits set in the process's mask. With 022 a mode of 0755 comes out whole,
  // while a stricter mask such as 077 would leave 0700 and fail the check for reasons outside the
  // exporter.
  const mode_t oldMask = ::umask(022);
  const std::string dir = tmp / "a/b/./cve/";
  auto exporter = Exporter(dir);
  EXPECT_EQ(exporter->pathToWatch(), tmp / "a/b/cve");
  EXPECT_FALSE(fs::exists(tmp / "a"));  // building it touches nothing
  // The result is kept and checked only after the old mask is back: a failing ASSERT leaves the
  // function at once and would hand the changed mask to later tests.
  Status started = exporter->startUp(5);
  ::umask(oldMask);
  ASSERT_TRUE(started.ok()) << started.message();
  // The missing parents a and a/b are made along with the last folder, and with the same mode.
  for (const char* made : {"a", "a/b", "a/b/cve"}) {
    struct stat st;
    ASSERT_EQ(::stat((tmp / made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  // Watched: a report dropped in now is found.
  Write(tmp / "a/b/cve/new.json", "{}");
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 1u);

  const std::string cwd = fs::current_path().string();
  // A relative path is taken from the current folder, x/.. cancels out, doubled and trailing
  // slashes go, and the root stays a single slash.
  const struct {
    std::string given, absolute;
  } cases[] = {
      {"reports", cwd + "/reports"},
      {"./x/../reports/", cwd + "/reports"},
      {"/var//lib/./cve/", "/var/lib/cve"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exporter(c.given)->pathToWatch(), c.absolute) << c.given;
}

TEST_F(ExporterTest, FolderThatCannotBeMadeOrWatchedStopsTheStart) {
  // The link's target does not exist, so a check that follows the link finds nothing there, yet
  // mkdir fails because the name itself is taken.
  fs::create_symlink(tmp / "nowhere/cve", tmp / "dangling");
  Write(tmp / "plain", "");
  EXPECT_EQ(Exporter(tmp / "dangling")->startUp(5).message(),
            "cannot create cve folder: mkdir " + tmp.path() + "/dangling: file exists");
  // Here the name exists, so the start fails one step later, when the path is opened as a folder;
  // hence the message without the "cannot create" part.
  EXPECT_EQ(Exporter(tmp / "plain")->startUp(5).message(),
            "open " + tmp.path() + "/plain: not a directory");
  EXPECT_THAT(Uploads(), IsEmpty());
}

TEST_F(ExporterTest, LargestDelayBelowOneMinuteOrBeyondTheClockIsRefused) {
  const std::string dir = tmp / "cve";
  // The upper bound is the number of whole minutes that fit a signed 64-bit count of nanoseconds.
  // 153722867 minutes are 9223372020000000000 ns, below the maximum of 9223372036854775807; one
  // minute more gives 9223372080000000000 and would overflow.
  for (int64_t minutes : {int64_t{0}, int64_t{-1}, int64_t{-300}, kMaxDelayMinutes + 1}) {
    Status s = Exporter(dir)->Start(minutes);
    EXPECT_EQ(s.message(), "invalid CVE upload delay " + std::to_string(minutes) +
                               ": --cve-up-delay must be from 1 to 153722867 minutes");
  }
  EXPECT_FALSE(fs::exists(dir));  // refused before anything was done
  EXPECT_EQ(log.Out(), "");
  ASSERT_TRUE(Exporter(dir)->startUp(1).ok());
}

TEST_F(ExporterTest, ReportDroppedWhileRunningGoesUpAfterItsDelayAndIsDeleted) {
  const std::string dir = tmp.path();
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  clock.sleeps.clear();
  log.Clear();

  Write(dir + "/new.json", "{\"id\":\"new\"}");
  EXPECT_FALSE(exporter->uploadNext());  // not found before a poll
  exporter->poll();
  ASSERT_EQ(exporter->queued(), 1u);
  // The upload happens only after the delay: nothing went up while asleep.
  size_t uploadsWhileAsleep = 99;
  // The starting value of 99 cannot come from the empty server, so finding 0 afterwards also
  // proves that the hook ran.
  clock.onSleep = [&](nanoseconds) { uploadsWhileAsleep = Uploads().size(); };
  ASSERT_TRUE(exporter->uploadNext());

  EXPECT_EQ(uploadsWhileAsleep, 0u);
  EXPECT_THAT(clock.sleeps, ElementsAre(seconds(257)));
  // The 5 given to startUp is what the draw receives as its range for reports found later.
  EXPECT_THAT(drawnFor, ElementsAre(5));
  EXPECT_THAT(Uploads(), ElementsAre(Body("eyJpZCI6Im5ldyJ9")));
  EXPECT_FALSE(fs::exists(dir + "/new.json"));
  EXPECT_THAT(Lines(log.Out()),
              ElementsAre("KODO INFO: new CVE report detected: " + dir + "/new.json",
                          "KODO INFO: staggering publication by 4m17s",
                          "KODO INFO: CVE report " + dir + "/new.json posted successfully"));

  // The writer reuses the name before the next poll: that is a new report.
  Write(dir + "/new.json", "late");
  exporter->poll();
  ASSERT_TRUE(exporter->uploadNext());
  // The name was uploaded and deleted a moment ago, so the exporter must not pass over a report
  // just because it has seen its path before. The text is not JSON either, and goes up all the
  // same.
  EXPECT_EQ(Uploads().back(), Body("bGF0ZQ=="));
  EXPECT_FALSE(exporter->uploadNext());
}

TEST_F(ExporterTest, ThreeReportsAtOnceAllGoUpEachAfterItsOwnDelay) {
  const std::string dir = tmp.path();
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(120).ok());
  clock.sleeps.clear();
  log.Clear();
  // Handed out in queue order, which is by name although r1 is written last: r1 waits 45 s, r2
  // nothing and r3 3605 s.
  delays = {seconds(45), seconds(0), seconds(3605)};
  Write(dir + "/r2.json", "r2");
  Write(dir + "/r3.json", "r3");
  Write(dir + "/r1.json", "r1");

  exporter->poll();
  ASSERT_EQ(exporter->queued(), 3u);
  // uploadNext returns true for each entry it takes off the queue and false once the queue is
  // empty, which ends the loop.
  while (exporter->uploadNext()) {
  }
  EXPECT_THAT(Uploads(), ElementsAre(Body("cjE="), Body("cjI="), Body("cjM=")));
  // The waits follow one another instead of running side by side, so r3 goes up 45 + 0 + 3605 =
  // 3650 s after the first wait begins.
  EXPECT_THAT(clock.sleeps, ElementsAre(seconds(45), seconds(0), seconds(3605)));
  EXPECT_THAT(drawnFor, ElementsAre(120, 120, 120));
  std::vector<std::string> staggering;
  for (const auto& line : Lines(log.Out())) {
    if (line.find("staggering") != std::string::npos) staggering.push_back(line);
  }
  EXPECT_THAT(staggering, ElementsAre("KODO INFO: staggering publication by 45s",
                                      "KODO INFO: staggering publication by 0s",
                                      "KODO INFO: staggering publication by 1h0m5s"));
  for (const char* name : {"r1.json", "r2.json", "r3.json"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  }
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 0u);
}

TEST_F(ExporterTest, FailedUploadIsTriedAgainAtALaterPoll) {
  const std::string dir = tmp.path();
  const std::string refused =
      "KESTOR ERROR: cannot submit CVE report: cannot submit CVE report: error: response "
      "returned status: 503 Service Unavailable";
  Write(dir + "/start.json", "[]");
  // One queued answer serves one request. This one meets start.json in the start-up pass, and the
  // one queued further down meets the first upload after it.
  server.Enqueue("/cve/upload", Answer{503, "busy"});
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  // startUp still returned ok: a refused report stays in the folder and does not stop the start.
  EXPECT_TRUE(fs::exists(dir + "/start.json"));
  EXPECT_THAT(Lines(log.Err()), ElementsAre(refused));

  // Left over from the start: the first poll finds it again; it waits a drawn delay.
  server.Enqueue("/cve/upload", Answer{503, "busy"});
  Write(dir + "/run.json", "retry me");
  exporter->poll();
  // Both are queued by name, so run.json comes first and gets the second 503, while start.json is
  // accepted.
  ASSERT_EQ(exporter->queued(), 2u);
  ASSERT_TRUE(exporter->uploadNext());  // run.json refused
  ASSERT_TRUE(exporter->uploadNext());  // start.json accepted
  EXPECT_FALSE(fs::exists(dir + "/start.json"));
  EXPECT_TRUE(fs::exists(dir + "/run.json"));
  EXPECT_THAT(Lines(log.Err()), ElementsAre(refused, refused));

  exporter->poll();
  ASSERT_EQ(exporter->queued(), 1u);
  ASSERT_TRUE(exporter->uploadNext());
  EXPECT_FALSE(fs::exists(dir + "/run.json"));
  EXPECT_THAT(Uploads(),
              ElementsAre(Body("W10="), Body("cmV0cnkgbWU="), Body("W10="), Body("cmV0cnkgbWU=")));
  // The zero belongs to the start-up pass. The three later tries wait 257 s each, so a retry gets
  // a freshly drawn delay like any other report.
  EXPECT_THAT(clock.sleeps, ElementsAre(seconds(0), seconds(257), seconds(257), seconds(257)));
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 0u);
}

TEST_F(ExporterTest, ReportsGoUpByteForByteWhateverTheyHold) {
  // Past one slice of the Base64 encoder (3 MiB).
  std::string large((size_t{3} << 20) + 1, '\0');
  // i * 7 runs through all 256 byte values every 256 bytes, and i >> 13 shifts that pattern by one
  // every 8192 bytes, so the 3 MiB slice does not look like the data after it. The one byte beyond
  // 3 MiB leaves a remainder, so the encoded text also has to end in padding.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 13));
  // The second text holds a zero byte, so its length of 14 is given outright; without it the
  // string would end after "not json ".
  const struct {
    const char* name;
    std::string bytes;
    std::string base64;  // empty: checked by decoding
  } cases[] = {
      {"empty.json", "", ""},
      {"notjson.json", std::string("not json \0\xff<&>", 14), "bm90IGpzb24gAP88Jj4="},
      {"large.json", large, ""},
  };
  const std::string dir = tmp.path();
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  for (const auto& c : cases) {
    Write(dir + "/" + c.name, c.bytes);
    exporter->poll();
    ASSERT_TRUE(exporter->uploadNext()) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/" + c.name)) << c.name;
    const std::string body = Uploads().back();
    // An empty report has empty Base64 text as its true result, so it is compared exactly as well;
    // only large.json, which has bytes but no given text, is checked by decoding.
    if (!c.base64.empty() || c.bytes.empty()) {
      EXPECT_EQ(body, Body(c.base64)) << c.name;
      continue;
    }
    // Body("") is the frame with nothing in it. Its size less 3 is where the Base64 text starts,
    // and the difference of the two sizes is its length: for 3145729 bytes, 1048577 groups of 4,
    // or 4194308 characters.
    const std::string head = Body("");
    ASSERT_EQ(body.substr(0, head.size() - 3), head.substr(0, head.size() - 3));
    auto decoded = Base64Decode(body.substr(head.size() - 3, body.size() - head.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    // Compared as a plain condition, so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(*decoded == c.bytes) << c.name;
  }
  EXPECT_EQ(log.Err(), "");
}

TEST_F(ExporterTest, VanishedReportCostsOneLineAndTheExporterGoesOn) {
  const std::string dir = tmp.path();
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  log.Clear();

  // Removed while it waited for its turn: tried again if a later poll finds it.
  Write(dir + "/gone.json", "{}");
  exporter->poll();
  // Removes the file after the poll queued it and before the upload opens it, which is the gap
  // that a long delay leaves open.
  clock.onSleep = [&](nanoseconds) { fs::remove(dir + "/gone.json"); };
  // True although nothing was sent: the entry has been used up, and the exporter can move on to
  // the next one.
  ASSERT_TRUE(exporter->uploadNext());
  clock.onSleep = nullptr;
  EXPECT_THAT(Lines(log.Err()), ElementsAre("KESTOR ERROR: cannot submit CVE report: open " + dir +
                                            "/gone.json: no such file or directory"));
  EXPECT_THAT(Uploads(), IsEmpty());

  Write(dir + "/next.json", "[]");
  exporter->poll();
  ASSERT_EQ(exporter->queued(), 1u);
  ASSERT_TRUE(exporter->uploadNext());
  EXPECT_THAT(Uploads(), ElementsAre(Body("W10=")));
}

TEST_F(ExporterTest, FolderGoneAtAPollIsReportedOnceAndWatchedWhenItIsBack) {
  const std::string dir = tmp / "cve";
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  log.Clear();
  fs::remove(dir);
  // The first poll gives the warning and the second stays silent, so a folder that is gone for
  // long does not fill the log with a line per poll.
  exporter->poll();
  exporter->poll();
  EXPECT_THAT(Lines(log.Out()),
              ElementsAre("KESTOR WARNING: open " + dir + ": no such file or directory"));
  fs::create_directory(dir);
  Write(dir + "/back.json", "[]");
  exporter->poll();
  // The folder that came back is a new directory under the old path. A descriptor kept from the
  // removed one would not show back.json, so the path has to be opened again.
  ASSERT_TRUE(exporter->uploadNext());
  EXPECT_THAT(Uploads(), ElementsAre(Body("W10=")));
}

// Sets a file's last change to `t`, without following a link.
void SetChanged(const std::string& path, std::chrono::system_clock::time_point t) {
  // Splits the time into whole seconds and the rest in nanoseconds: 1799999999.5 s becomes
  // 1799999999 and 500000000. A time before 1970 would give a negative rest, which utimensat
  // refuses.
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                    {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failing ASSERT leaves only this helper; the test that called it carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What an unprivileged user who owns the folder can put there: nothing of it is read, sent
// or removed, each costs one line, and polls pass it over until it changes.
TEST_F(ExporterTest, WhatIsNotAPlainReportIsSetAsideWithOneLineUntilItChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  const std::string dir = tmp / "cve";
  fs::create_directory(dir);
  // Gives the folder an owner other than root, who runs the test. Reports of either of the two are
  // taken, as owner.json and the later link.json show, while those of uid 4321 are not.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  Write(tmp / "secret", "root:$y$secret:19000:0:99999:7:::");
  fs::create_symlink(tmp / "secret", dir + "/link.json");
  // This is a regular file owned by root, so neither its type nor its owner gives it away; only
  // the link count of 2 does.
  fs::create_hard_link(tmp / "secret", dir + "/hard.json");
  // Opening a FIFO to read normally blocks until a writer comes, and none does here, so startUp
  // would hang if it opened this like a plain file.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0666), 0);
  Write(dir + "/huge.json", "");
  // Sets a size of 256 MiB, 268435456 bytes against the limit of 67108864, without writing any
  // data to the disk.
  ASSERT_EQ(::truncate((dir + "/huge.json").c_str(), off_t{256} << 20), 0);
  Write(dir + "/stranger.json", "[]");
  ASSERT_EQ(::chown((dir + "/stranger.json").c_str(), 4321, 4321), 0);
  Write(dir + "/owner.json", "{}");  // the folder's owner's own report goes up
  ASSERT_EQ(::chown((dir + "/owner.json").c_str(), 65534, 65534), 0);

  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  EXPECT_THAT(Uploads(), ElementsAre(Body("e30=")));
  const std::string aside = ", set aside until it changes";
  EXPECT_THAT(Lines(log.Err()),
              ElementsAre("KESTOR ERROR: cannot submit CVE report: open " + dir +
                              "/fifo.json: not a regular file" + aside,
                          "KESTOR ERROR: cannot submit CVE report: open " + dir +
                              "/hard.json: has 2 links" + aside,
                          "KESTOR ERROR: cannot submit CVE report: read " + dir +
                              "/huge.json: larger than 67108864 bytes" + aside,
                          "KESTOR ERROR: cannot submit CVE report: open " + dir +
                              "/link.json: too many levels of symbolic links" + aside,
                          "KESTOR ERROR: cannot submit CVE report: open " + dir +
                              "/stranger.json: owned by uid 4321" + aside));

  log.Clear();
  exporter->poll();
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 0u);
  EXPECT_EQ(log.Err(), "");
  for (const char* kept : {"fifo.json", "hard.json", "huge.json", "link.json", "stranger.json"}) {
    // Looks at the entry itself; a check that followed link.json would report on the secret
    // instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/" + kept))) << kept;
  }

  // Made a plain report: it goes up in its turn.
  fs::remove(dir + "/link.json");
  // The link has to be removed first: writing through it would overwrite the secret and leave
  // link.json a link. The new file gets its turn because it is no longer what was set aside.
  Write(dir + "/link.json", "[1]");
  exporter->poll();
  ASSERT_EQ(exporter->queued(), 1u);
  ASSERT_TRUE(exporter->uploadNext());
  EXPECT_THAT(Uploads(), ElementsAre(Body("e30="), Body("WzFd")));
  EXPECT_FALSE(fs::exists(dir + "/link.json"));
  EXPECT_EQ(log.Err(), "");
}

TEST_F(ExporterTest, ReportStillBeingWrittenGoesUpWholeOnceItStandsStill) {
  const std::string dir = tmp.path();
  const std::string report = dir + "/a.json";
  // A fixed time makes the ages below exact: the report is 1 s old at the first look, which is too
  // young to go up.
  clock.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  Write(report, "[\"part");
  SetChanged(report, clock.now - std::chrono::seconds(1));
  // The writer is still at work while the start-up pass waits to look again.
  clock.onSleep = [&](nanoseconds d) {
    // Acts only in the 2 s wait between the two looks. The zero waits also pass through this hook
    // and must not touch the file.
    if (d != std::chrono::seconds(2)) return;
    std::ofstream(report, std::ios::app) << "\",";
    SetChanged(report, clock.now - std::chrono::milliseconds(500));
  };
  auto exporter = Exporter(dir);
  ASSERT_TRUE(exporter->startUp(5).ok());
  clock.onSleep = nullptr;
  EXPECT_THAT(clock.sleeps, ElementsAre(nanoseconds(0), std::chrono::seconds(2), nanoseconds(0)));
  EXPECT_THAT(Uploads(), IsEmpty());
  EXPECT_TRUE(fs::exists(report));
  EXPECT_THAT(Lines(log.Out()),
              ::testing::Contains("KODO INFO: CVE report " + report +
                                  " is still being written, it goes up once it stands still"));

  // Written on since the last look: it waits.
  std::ofstream(report, std::ios::app) << "\"rest\"]";
  // The poll compares the report with the last look, not only its age. This one differs, so the
  // first poll leaves it out of the queue; the next finds it the same and queues it, although by
  // the fixed clock it is still just 1 s old.
  SetChanged(report, clock.now - std::chrono::seconds(1));
  exporter->poll();
  EXPECT_EQ(exporter->queued(), 0u);
  // Unchanged since the previous poll: it goes up whole.
  exporter->poll();
  ASSERT_EQ(exporter->queued(), 1u);
  ASSERT_TRUE(exporter->uploadNext());
  EXPECT_THAT(Uploads(), ElementsAre(Body("WyJwYXJ0IiwicmVzdCJd")));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(log.Err(), "");
}

// A report written just before the start is looked at again once it has had time to stand
// still, and goes up at once, still before the start goes on.
TEST_F(ExporterTest, ReportWrittenJustBeforeTheStartGoesUpAtOnceOnceItStoodStill) {
  const std::string report = tmp.path() + "/a.json";
  clock.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  Write(report, "[]");
  // The clock stands still, so the report is 300 ms old at the second look as well. It goes up
  // because nothing about it changed between the two looks, not because its age grew.
  SetChanged(report, clock.now - std::chrono::milliseconds(300));
  auto exporter = Exporter(tmp.path());
  ASSERT_TRUE(exporter->startUp(5).ok());
  EXPECT_THAT(clock.sleeps, ElementsAre(nanoseconds(0), std::chrono::seconds(2), nanoseconds(0)));
  EXPECT_THAT(Uploads(), ElementsAre(Body("W10=")));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_THAT(drawnFor, IsEmpty());
  // There are two zero waits but a single "detected" and a single "staggering" line: the second
  // try in the start-up pass does not repeat them.
  EXPECT_THAT(
      Lines(log.Out()),
      ElementsAre("KESTOR INFO: inspecting CVE path for existing reports",
                  "KODO INFO: new CVE report detected: " + report,
                  "KODO INFO: staggering publication by 0s",
                  "KODO INFO: CVE report " + report + " posted successfully",
                  "KESTOR INFO: starting CVE exporter, listening for reports at " + tmp.path() +
                      ", a delay of up to 5 minutes will be applied before uploading "
                      "a file"));
}

// Appends to the report the first time it is read, as a writer still at work would.
class WriterAtWork : public FileSystem {
 public:
  explicit WriterAtWork(std::string path) : path_(std::move(path)) {}
  // The append reaches the same file that fd has open and is finished before the real read, so the
  // report no longer matches what was known of it when it was opened. It happens once, so the
  // second try meets a file at rest.
  ssize_t Read(int fd, void* buf, size_t count) override {
    if (!done_) {
      done_ = true;
      std::ofstream(path_, std::ios::app) << " and the rest";
    }
    return FileSystem::Read(fd, buf, count);
  }

 private:
  std::string path_;
  bool done_ = false;
};

TEST_F(ExporterTest, ReportChangedWhileItIsReadIsNeitherSentNorDeleted) {
  const std::string dir = tmp.path();
  Write(dir + "/a.json", "first part");
  // The exporter gets a plain pointer to this through env, so it is declared first and destroyed
  // after the exporter.
  WriterAtWork writer(dir + "/a.json");
  ExporterEnv env;
  env.clock = &clock;
  env.fs = &writer;
  // The first read meets the writer: nothing cut short is sent, and the report is looked
  // at again after the settling time, whole by then.
  clock.onSleep = [&](nanoseconds d) {
    if (d == std::chrono::seconds(2)) {
      EXPECT_THAT(Uploads(), IsEmpty());
    }
  };
  auto exporter = NewCVEExporter(*ctl, dir, std::move(env));
  ASSERT_TRUE(exporter->startUp(5).ok());
  EXPECT_THAT(clock.sleeps, ElementsAre(nanoseconds(0), std::chrono::seconds(2), nanoseconds(0)));
  EXPECT_THAT(Uploads(), ElementsAre(Body("Zmlyc3QgcGFydCBhbmQgdGhlIHJlc3Q=")));
  EXPECT_FALSE(fs::exists(dir + "/a.json"));
}

// Changes the report while its upload is under way (in the control plane's handler).
struct Meanwhile {
  // Printed with a failed check, to tell which of the two cases it was.
  const char* name;
  std::function<void(const std::string& dir)> change;
};

TEST_F(ExporterTest, ReportReplacedOrRewrittenWhileItGoesUpIsKeptAndGoesUpInItsTurn) {
  // A rename puts another file under the same name, while rewriting keeps the file and changes
  // what it holds. "old" and "new" are both three bytes long, so the size alone cannot tell either
  // change.
  const Meanwhile cases[] = {
      {"replaced",
       [](const std::string& dir) {
         Write(dir + "/r1.tmp", "new");
         fs::rename(dir + "/r1.tmp", dir + "/r1.json");
       }},
      {"rewritten", [](const std::string& dir) { std::ofstream(dir + "/r1.json") << "new"; }},
  };
  for (const Meanwhile& c : cases) {
    TempDir folder;
    const std::string dir = folder.path();
    // Each case has its own server and folder, so the bodies compared at the end are from that
    // case alone.
    FakeThalon thalon;
    control::ThalonOptions opts;
    opts.ThalonURI = thalon.url();
    opts.Info.HostID = kHost;
    auto t = control::NewThalon(nullptr, std::move(opts));
    ASSERT_TRUE(t.ok()) << t.message();
    bool changed = false;
    thalon.SetHandler("/cve/upload", [&](const testing::RecordedRequest&) {
      // std::exchange returns the earlier value, so the change is made during the first upload
      // only; the second finds the report untouched and may delete it.
      if (!std::exchange(changed, true)) c.change(dir);
      return Answer{};
    });
    // No drawDelay is set here. The exporter's own draw is used, and its value does not matter, as
    // RecordingClock does not wait.
    ExporterEnv env;
    env.clock = &clock;
    auto exporter = NewCVEExporter(**t, dir, std::move(env));
    ASSERT_TRUE(exporter->startUp(5).ok());
    Write(dir + "/r1.json", "old");
    exporter->poll();
    ASSERT_TRUE(exporter->uploadNext()) << c.name;
    // "old" was accepted, but the name now stands for content that was not sent, so deleting it
    // would lose the new report.
    EXPECT_TRUE(fs::exists(dir + "/r1.json")) << c.name;

    exporter->poll();
    ASSERT_EQ(exporter->queued(), 1u) << c.name;
    ASSERT_TRUE(exporter->uploadNext());
    std::vector<std::string> bodies;
    for (const auto& r : thalon.RequestsTo("/cve/upload")) bodies.push_back(r.body);
    EXPECT_THAT(bodies, ElementsAre(Body("b2xk"), Body("bmV3"))) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/r1.json")) << c.name;
  }
}

TEST_F(ExporterTest, ReportRenamedWhileItGoesUpGoesUpOnce) {
  // The new name is found either by a poll during the upload or by one after it, and the exporter
  // handles these at different points.
  for (const bool pollMeanwhile : {true, false}) {
    TempDir folder;
    const std::string dir = folder.path();
    FakeThalon thalon;
    control::ThalonOptions opts;
    opts.ThalonURI = thalon.url();
    opts.Info.HostID = kHost;
    auto t = control::NewThalon(nullptr, std::move(opts));
    ASSERT_TRUE(t.ok()) << t.message();
    ExporterEnv env;
    env.clock = &clock;
    auto exporter = NewCVEExporter(**t, dir, std::move(env));
    bool renamed = false;
    // The handler runs while uploadNext waits for its answer. poll must therefore not need a lock
    // that uploadNext holds during the upload, or neither would ever finish.
    thalon.SetHandler("/cve/upload", [&](const testing::RecordedRequest&) {
      if (!std::exchange(renamed, true)) {
        fs::rename(dir + "/r1.json", dir + "/r2.json");
        // A poll while the upload runs finds the new name and queues it.
        if (pollMeanwhile) exporter->poll();
      }
      return Answer{};
    });
    ASSERT_TRUE(exporter->startUp(5).ok());
    log.Clear();
    Write(dir + "/r1.json", "once");
    exporter->poll();
    ASSERT_TRUE(exporter->uploadNext());
    if (pollMeanwhile) {
      ASSERT_EQ(exporter->queued(), 1u);
      // Takes r2.json off the queue, sees that the file was posted already, and removes it without
      // a second upload.
      ASSERT_TRUE(exporter->uploadNext());
    } else {
      // Without a poll in between, this one recognises the renamed file itself: it removes it and
      // leaves the queue empty.
      exporter->poll();
    }
    EXPECT_EQ(exporter->queued(), 0u);
    EXPECT_EQ(thalon.Count("/cve/upload"), 1u) << pollMeanwhile;
    EXPECT_FALSE(fs::exists(dir + "/r2.json")) << pollMeanwhile;
    EXPECT_THAT(Lines(log.Out()),
                ::testing::Contains("KODO INFO: CVE report " + dir +
                                    "/r2.json was posted already under another name, removed"));
  }
}

TEST_F(ExporterTest, FolderWritableByAllWithoutStickyBitGetsOneWarningAtStart) {
  // Only the first mode warns. 01777 is open to all users too, but the sticky bit keeps them from
  // removing each other's files; 0775 and 0755 give other users no write access.
  const struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0777, true}, {01777, false}, {0775, false}, {0755, false}};
  for (const auto& c : cases) {
    TempDir folder;
    // chmod is not subject to the process's mask, so the folder gets exactly the mode of the case.
    ASSERT_EQ(::chmod(folder.path().c_str(), c.mode), 0);
    log.Clear();
    auto exporter = Exporter(folder.path());
    ASSERT_TRUE(exporter->startUp(5).ok());
    // A poll after the start shows that the warning is not given again.
    exporter->poll();
    const std::string warning =
        "KESTOR WARNING: the CVE folder " + folder.path() +
        " is writable by every user and has no sticky bit: any local user can add reports "
        "there to be uploaded as this host's, and replace or remove the reports of others "
        "before they are uploaded";
    const std::vector<std::string> lines = Lines(log.Out());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0)
        << std::oct << c.mode;
  }
}

// Real waits scaled down a thousandfold: 15 s of polling is 15 ms.
class ScaledClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now() + std::chrono::hours(1);
  }
  bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
    {
      // The lock covers only the record, not the wait, so one thread's sleep does not hold up the
      // other's.
      std::lock_guard lock(mu_);
      // Keeps the full length asked for, not the scaled one, so the test can look for 15 s and 30
      // s as such.
      sleeps_.push_back(d);
    }
    return RealClock().SleepFor(d / 1000, stop);
  }
  std::vector<nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nanoseconds> sleeps_;  // guarded by mu_
};

TEST_F(ExporterTest, StartedExporterFindsAndUploadsNewReportsOnItsOwnThreads) {
  const std::string dir = tmp.path();
  Write(dir + "/early.json", "r1");
  // Declared before the exporter, whose threads use it until they are joined.
  ScaledClock scaled;
  ExporterEnv env;
  env.clock = &scaled;
  // Touches nothing of the fixture: its delays and drawnFor have no lock, and this may be called
  // from the exporter's own thread.
  env.drawDelay = [](int64_t) { return seconds(30); };
  auto exporter = NewCVEExporter(*ctl, dir, std::move(env));
  ASSERT_TRUE(exporter->Start(5).ok());
  ASSERT_EQ(server.Count("/cve/upload"), 1u);  // the start-up pass came first
  EXPECT_NE(log.Out().find("KESTOR INFO: watching for new CVE (*.json) reports at " + dir + "\n"),
            std::string::npos);

  Write(dir + "/r2.json", "r2");
  Write(dir + "/r3.json", "r3");
  ASSERT_TRUE(server.WaitForCount("/cve/upload", 3));
  // The server counts a request before the exporter has its answer and deletes the file, so the
  // files may still be there for a moment. The loop gives them up to 1000 times 10 ms, or 10 s.
  for (int i = 0; i < 1000 && (fs::exists(dir + "/r2.json") || fs::exists(dir + "/r3.json")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir + "/r3.json"));
  exporter.reset();  // stops and joins both threads

  EXPECT_THAT(Uploads(), ElementsAre(Body("cjE="), Body("cjI="), Body("cjM=")));
  size_t delays = 0, polls = 0;
  for (nanoseconds d : scaled.Sleeps()) {
    if (d == seconds(30)) ++delays;
    if (d == seconds(15)) ++polls;
  }
  // Exactly two drawn delays, for r2 and r3, as early.json went up in the start-up pass. The
  // number of 15 s poll waits depends on how the threads are scheduled, so only a lower bound is
  // checked.
  EXPECT_EQ(delays, 2u);
  EXPECT_GE(polls, 1u);
}

}  // namespace
}  // namespace rovuduv::cve
