/*
 * Tests how silent loops are noticed and how that stops the feeding of the service watchdog. A
 * loop reports through the Pulse it gets from Board::Add, each report sets how long it may stay
 * silent, and Board::Overdue names a loop that has passed its limit. Watchdog::Tick asks the board
 * and sends WATCHDOG=1 only while no loop is late. Time on the board is moved by hand, so limits
 * of hours are tested at once and to the nanosecond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "service/heartbeat.hpp"
#include "service/watchdog.hpp"
#include "testing/env.hpp"
#include "testing/notify_socket.hpp"

namespace rovuduv::service {
namespace {

using namespace std::chrono;
using rovuduv::testing::NotifySocket;
using rovuduv::testing::ScopedEnv;

// The board's monotonic time, moved by the test alone.
class TestTime {
 public:
  // The returned function keeps a pointer to this object, so a TestTime must outlive the board
  // that reads it. The tests declare it first for that reason.
  SteadyNow now() {
    return [this] { return steady_clock::time_point(nanoseconds(at_.load())); };
  }
  void Advance(nanoseconds d) { at_ += d.count(); }

 private:
  // Starts at 2^40 ns, a little over 18 minutes, so that the clock does not begin at zero.
  std::atomic<int64_t> at_{int64_t{1} << 40};
};

constexpr nanoseconds kAllowance = minutes(10);

// The limit is the announced wait plus the allowance: a 15 s wait gives 615 s. A newer report
// replaces the older one, so a beat after a job brings back the plain ten minutes. A loop that has
// not reported yet is never late, and a wait too large to add up counts as endless instead of
// wrapping round.
TEST(BoardTest, EachReportSetsHowLongTheLoopMayBeSilent) {
  constexpr nanoseconds kForever = nanoseconds::max();
  struct Case {
    const char* name;
    std::function<void(Pulse&)> report;
    nanoseconds inTimeFor;  // after the report; overdue one nanosecond later
  };
  const Case cases[] = {
      {"no report yet", [](Pulse&) {}, kForever},
      {"progress", [](Pulse& p) { p.Beat(); }, kAllowance},
      {"a 15 s ping interval", [](Pulse& p) { p.Waiting(seconds(15)); }, seconds(15) + kAllowance},
      {"an hour of back-off", [](Pulse& p) { p.Waiting(hours(1)); }, hours(1) + kAllowance},
      {"a negative wait counts as none", [](Pulse& p) { p.Waiting(seconds(-5)); }, kAllowance},
      {"a job", [](Pulse& p) { p.Unbounded(); }, kForever},
      {"a job after a wait",
       [](Pulse& p) {
         p.Waiting(seconds(5));
         p.Unbounded();
       },
       kForever},
      {"progress after a job",
       [](Pulse& p) {
         p.Unbounded();
         p.Beat();
       },
       kAllowance},
      {"a wait too long to add up", [](Pulse& p) { p.Waiting(nanoseconds::max()); }, kForever},
  };
  for (const Case& c : cases) {
    TestTime time;
    Board board(time.now());
    Pulse pulse = board.Add("ping loop", kAllowance);
    c.report(pulse);
    if (c.inTimeFor == kForever) {
      // A hundred years is about 3.2e18 ns, which still fits in a signed 64-bit count together
      // with the starting time.
      time.Advance(hours(24 * 365 * 100));
      EXPECT_EQ(board.Overdue(), std::nullopt) << c.name;
      continue;
    }
    // Exactly at the limit the loop is still in time; the next nanosecond makes it late.
    time.Advance(c.inTimeFor);
    EXPECT_EQ(board.Overdue(), std::nullopt) << c.name;
    time.Advance(nanoseconds(1));
    EXPECT_EQ(board.Overdue(), "ping loop") << c.name;
  }
}

TEST(BoardTest, NamesTheLoopThatIsLateAndIgnoresPulsesOfNoBoard) {
  TestTime time;
  Board board(time.now());
  Pulse ping = board.Add("ping loop", kAllowance);
  Pulse worker = board.Add("worker", kAllowance);
  ping.Waiting(hours(1));
  worker.Beat();
  // After 10 minutes and 1 second the worker has passed its limit, while the ping loop has 70
  // minutes because of its announced wait.
  time.Advance(kAllowance + seconds(1));
  EXPECT_EQ(board.Overdue(), "worker");
  worker.Beat();
  EXPECT_EQ(board.Overdue(), std::nullopt);

  Pulse unwatched;  // reports nowhere and must not fail
  unwatched.Beat();
  unwatched.Waiting(seconds(1));
  unwatched.Unbounded();
}

class WatchdogTest : public ::testing::Test {
 protected:
  Watchdog::Sender Recorder() {
    return [this](std::string_view state) {
      sent.emplace_back(state);
      return true;
    };
  }
  // Counts each line in the captured error output, whatever its source, so an unexpected extra
  // message fails the test too.
  size_t ErrorLines() const {
    const std::string err = capture.Err();
    return static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
  }

  // Members are built in this order: the board's initializer uses time, so time has to stay above
  // it.
  TestTime time;
  Board board{time.now()};
  std::vector<std::string> sent;
  logging::ScopedCapture capture;
};

TEST_F(WatchdogTest, FeedsOnlyWhileEveryLoopIsInTime) {
  Pulse ping = board.Add("ping loop", kAllowance);
  Pulse worker = board.Add("worker", kAllowance);
  // Never started, so no thread runs and the 60 s period plays no part; each Tick below is a
  // direct call.
  Watchdog dog(board, seconds(60), Recorder());
  ping.Beat();
  worker.Unbounded();  // a job that runs for hours

  EXPECT_TRUE(dog.Tick());
  time.Advance(minutes(9));
  EXPECT_TRUE(dog.Tick());
  EXPECT_EQ(sent, (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));

  // The ping loop stops reporting: no more feeding, and one error line that names it.
  time.Advance(minutes(2));
  EXPECT_FALSE(dog.Tick());
  // A second late tick sends nothing and logs nothing more, so a long silence does not fill the
  // log.
  EXPECT_FALSE(dog.Tick());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(ErrorLines(), 1u) << capture.Err();
  EXPECT_NE(capture.Err().find("KESTOR ERROR: ping loop has not reported in time, the service "
                               "watchdog is no longer fed\n"),
            std::string::npos)
      << capture.Err();

  // It reports again before the service manager acted: feeding goes on.
  ping.Beat();
  EXPECT_TRUE(dog.Tick());
  EXPECT_EQ(sent.size(), 3u);
  time.Advance(kAllowance + seconds(1));
  EXPECT_FALSE(dog.Tick());
  // The recovery in between re-arms the message: a new silence gets its own error line.
  EXPECT_EQ(ErrorLines(), 2u) << capture.Err();
}

TEST_F(WatchdogTest, ThreadFeedsTheServiceManagerSocket) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  // No sender is passed to the watchdog below, so its messages go to the socket named by this
  // variable, which must be set before the thread starts.
  ScopedEnv env("NOTIFY_SOCKET", socket.path());
  Pulse ping = board.Add("ping loop", kAllowance);
  ping.Beat();
  {
    Watchdog dog(board, milliseconds(1));
    dog.Start();
    // Two messages show that the thread keeps feeding. The 30 s are only an upper bound; the
    // period is 1 ms, and the test clock stands still, so the loop cannot become late.
    EXPECT_EQ(socket.Receive(seconds(30)), "WATCHDOG=1");
    EXPECT_EQ(socket.Receive(seconds(30)), "WATCHDOG=1");
  }  // stopped and joined here
  // Removes messages sent before the thread was joined. Anything received after this would mean
  // that it still runs.
  socket.Drain();
  EXPECT_EQ(socket.Receive(milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace rovuduv::service
