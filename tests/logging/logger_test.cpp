/*
 * Checks the text that the line, plain and debug loggers write, the stream it goes to, and how the
 * fatal helpers end the process. The logging tests hold a ScopedCapture while they write and then
 * compare Out() or Err(), by pattern where a time stamp varies. Some tests change TZ or KODO_DEBUG
 * for the whole process and unset them again before they end.
 */
#include "logging/logger.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace rovuduv::logging {
namespace {

using testing::MatchesRegex;

// Ends with the blank that parts the stamp from the level. MatchesRegex has to match the whole
// text, so an expected text repeats this once per line.
constexpr char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";

TEST(LineLogger, FormatStreamAndSingleNewline) {
  ScopedCapture cap;
  // A newline is added only where the text has none at its end: "one" gets one, "two 2\n" gets no
  // second, and an empty text still makes a line.
  Kestor().Info.Print("one");
  Kestor().Warning.Printf("two {}\n", 2);
  Kodo().Debug.Print("");
  Kestor().Error.Printf("{} - {}\n", "msg", "cause\n");
  EXPECT_THAT(cap.Out(), MatchesRegex(std::string(kStamp) + "KESTOR INFO: one\n" + kStamp +
                                      "KESTOR WARNING: two 2\n" + kStamp + "KODO DEBUG: \n"));
  // An error text that itself ends with a newline leaves an empty line after it.
  EXPECT_THAT(cap.Err(), MatchesRegex(std::string(kStamp) + "KESTOR ERROR: msg - cause\n\n"));
}

TEST(LineLogger, StampIsUtc) {
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library take up the changed TZ. At 20:00 UTC the date in this zone is already the
  // next day.
  tzset();
  const std::string stamp = UtcStamp();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  EXPECT_EQ(stamp.substr(0, 10),
            fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  unsetenv("TZ");
  tzset();
}

TEST(LineLogger, ConcurrentLinesNeverInterleave) {
  ScopedCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Kodo().Info.Print(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = cap.Out();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    // Must stop the test: with npos the step pos = nl + 1 would wrap to 0 and the loop would start
    // over without end.
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    // 11 is the length of "KODO INFO: ". Each thread repeats one letter 100 times, so a body mixed
    // from two threads would hold a second letter.
    std::string body = line.substr(line.find("KODO INFO: ") + 11);
    EXPECT_EQ(body, std::string(100, body[0]));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(PlainLogger, LocalTimeToTheSecondOnStderr) {
  ScopedCapture cap;
  Plain().Printf("cannot start kestor: {}", "x");
  EXPECT_THAT(cap.Err(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "cannot start kestor: x\n"));
  EXPECT_EQ(cap.Out(), "");
}

TEST(KodoDebug, OnlyWithVariable) {
  ScopedCapture cap;
  unsetenv("KODO_DEBUG");
  // The variable is looked up at the time of the call, so setting it between the two calls is
  // enough. The pattern covers all output, so "hidden" would break the match.
  KodoDebug("hidden");
  setenv("KODO_DEBUG", "1", 1);
  KodoDebugf("shown {}", 1);
  unsetenv("KODO_DEBUG");
  EXPECT_THAT(cap.Out(), MatchesRegex(std::string(kStamp) + "KODO DEBUG: shown 1\n"));
}

TEST(FatalErrorsDeathTest, CheckErrAndRaiseErrExitWithStatusOne) {
  Error e{"boom"};
  // EXPECT_EXIT runs the statement in a child process and matches its standard error, so the test
  // itself goes on after the exit.
  EXPECT_EXIT(CheckErr(Kodo(), &e, "cannot start kestor"), testing::ExitedWithCode(1),
              "KODO ERROR: cannot start kestor - boom");
  // With an empty message the " - " separator is left out as well.
  EXPECT_EXIT(CheckErr(Kestor(), Status(e), ""), testing::ExitedWithCode(1), "KESTOR ERROR: boom");
  EXPECT_EXIT(RaiseErr(Kodo(), "cannot profile cpu and memory at the same time"),
              testing::ExitedWithCode(1), "KODO ERROR: cannot profile cpu and memory");
  CheckErr(Kestor(), Status::Ok(), "not fatal");  // no error: returns
}

}  // namespace
}  // namespace rovuduv::logging
