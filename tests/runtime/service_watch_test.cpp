// The agent's loops under a service manager: the status lines of the main thread and the
// watchdog that is fed only while the ping loop and the worker report in time. Messages go
// to a test socket named by NOTIFY_SOCKET, as the service manager's would.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "jobs/worker.hpp"
#include "runtime/ping_loop.hpp"
#include "runtime_test_util.hpp"
#include "service/heartbeat.hpp"
#include "service/watchdog.hpp"
#include "support/signer.hpp"
#include "testing/notify_socket.hpp"

namespace rovuduv::runtime {
namespace {

using namespace std::chrono;
using rovuduv::testing::NotifySocket;
using rovuduv::testing::SigningKey;

constexpr nanoseconds kAllowance = minutes(10);

// A control plane that answers from scripts; a ping with no script left blocks until it is
// given one, as a loop stuck in a call would.
class ScriptedControl : public ControlPlane {
 public:
  Result<control::PingResponse> Ping() override {
    std::unique_lock lock(mu_);
    ++pings_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !replies_.empty(); });
    auto r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  Status UpdateDeviceInfo() override {
    std::lock_guard lock(mu_);
    if (deviceAnswers.empty()) return Status::Ok();
    Status s = deviceAnswers.front();
    deviceAnswers.pop_front();
    return s;
  }
  void Give(Result<control::PingResponse> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
    cv_.notify_all();
  }
  // Waits until the n-th ping has been called.
  void AwaitPing(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pings_ >= n; });
  }

  std::deque<Status> deviceAnswers;  // set before the loop runs

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<control::PingResponse>> replies_;  // guarded by mu_
  int pings_ = 0;                                      // guarded by mu_
};

class NoQueue : public JobQueue {
 public:
  void AddJob(const jobs::CmdInfo&) override {}
};

// A clock whose sleeps last until the test stops the loop, so a loop can be held in a wait.
class ParkingClock : public Clock {
 public:
  system_clock::time_point Now() override { return system_clock::time_point(seconds(1700000000)); }
  bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }
  // Waits until a sleep has begun and returns its length.
  nanoseconds AwaitSleep(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_.size() >= n; });
    return sleeps_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<nanoseconds> sleeps_;  // guarded by mu_
};

// The board's monotonic time, moved by the test alone.
class TestTime {
 public:
  service::SteadyNow now() {
    return [this] { return steady_clock::time_point(nanoseconds(at_.load())); };
  }
  void Advance(nanoseconds d) { at_ += d.count(); }

 private:
  std::atomic<int64_t> at_{int64_t{1} << 40};
};

control::PingResponse Unsigned(nanoseconds interval) {
  control::PingResponse r;
  r.Envelope.Interval = interval.count();
  return r;
}

class ServiceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(socket.ok()); }

  NotifySocket socket;
  test::EnvGuard notify{"NOTIFY_SOCKET", socket.path()};
  test::EnvGuard debug{"KESTOR_DEBUG", nullptr};
  test::CaptureLog log;
  CommandVerifier verifier{SigningKey::Generate("thalon-test").value()->PublicKeyArmored()};
  NoQueue queue;
};

TEST_F(ServiceWatchTest, MainThreadSetsItsStatusAsThePingPathChanges) {
  ScriptedControl control;
  control.deviceAnswers.push_back(MakeError("cannot update device info: 503"));
  for (auto r : {Result<control::PingResponse>(MakeError("cannot ping: 502")),
                 Result<control::PingResponse>(MakeError("cannot ping: 502")),
                 Result<control::PingResponse>(Unsigned(seconds(0))),
                 Result<control::PingResponse>(Unsigned(seconds(0))),
                 Result<control::PingResponse>(MakeError("cannot ping: 502"))}) {
    control.Give(std::move(r));
  }
  test::AdvancingClock clock;  // starts at 1700000000 s, 2023-11-14 22:13:20 UTC
  clock.StopAt(6);             // one back-off wait, then five pings
  PingLoop loop(control, queue, verifier, clock);

  ASSERT_TRUE(loop.updateDeviceInfo());
  loop.ping();

  // 15 s of back-off, then pings 15 s apart: the first fails at 22:13:35, the fifth at 22:14:35.
  EXPECT_EQ(socket.Drain(), (std::vector<std::string>{
                                "STATUS=waiting for the control plane to accept device information",
                                "STATUS=ping failing since 2023-11-14T22:13:35Z",
                                "STATUS=ping loop operational",
                                "STATUS=ping failing since 2023-11-14T22:14:35Z",
                            }));
}

TEST_F(ServiceWatchTest, WedgedPingLoopStopsTheHeartbeatWhileALongIntervalDoesNot) {
  TestTime time;
  service::Board board(time.now());
  ScriptedControl control;
  ParkingClock clock;
  PingLoop loop(control, queue, verifier, clock);
  loop.watch(board.Add("ping loop", kAllowance));
  service::Watchdog dog(board, seconds(60));

  std::jthread main([&](std::stop_token stop) { loop.ping(stop); });
  control.AwaitPing(1);  // the loop is inside its first ping, which does not return
  EXPECT_TRUE(dog.Tick());
  EXPECT_EQ(socket.Drain(), std::vector<std::string>{"WATCHDOG=1"});

  time.Advance(kAllowance + seconds(1));
  EXPECT_FALSE(dog.Tick());
  EXPECT_TRUE(socket.Drain().empty());
  EXPECT_NE(log.Err().find("ping loop has not reported in time"), std::string::npos) << log.Err();

  // The ping returns and asks for an hour between pings: the loop waits on purpose.
  control.Give(Unsigned(hours(1)));
  EXPECT_EQ(clock.AwaitSleep(1), hours(1));
  EXPECT_TRUE(dog.Tick());
  time.Advance(hours(1) + minutes(9));
  EXPECT_TRUE(dog.Tick());
  EXPECT_EQ(socket.Drain(),
            (std::vector<std::string>{"STATUS=ping loop operational", "WATCHDOG=1", "WATCHDOG=1"}));
  // An hour's wait that does not end is a hang too.
  time.Advance(minutes(2));
  EXPECT_FALSE(dog.Tick());
  EXPECT_TRUE(socket.Drain().empty());
}

TEST_F(ServiceWatchTest, LongJobKeepsTheHeartbeatAndAWorkerStuckInItsPollStopsIt) {
  test::TempDir root;
  std::filesystem::create_directories(root / "process");
  std::filesystem::create_directories(root / "submit");
  TestTime time;
  service::Board board(time.now());
  ParkingClock clock;
  std::promise<void> jobStarted;
  std::promise<void> jobMayEnd;
  jobs::WorkerOptions options;
  options.dirs = jobs::SpoolDirs::Under(root.path());
  options.clock = &clock;
  options.pulse = board.Add("worker", kAllowance);
  auto worker = jobs::NewWorker(
      [&](const std::any&) {
        jobStarted.set_value();
        jobMayEnd.get_future().wait();
        return jobs::RunOutput{"<KODOLOG>done</KODOLOG>", Status::Ok()};
      },
      std::move(options));
  service::Watchdog dog(board, seconds(60));
  jobs::CmdInfo cmd;
  cmd.JobId = 7;
  worker->AddJob(cmd);

  worker->Start();
  jobStarted.get_future().wait();
  time.Advance(hours(5));  // a five-hour job is no hang
  EXPECT_TRUE(dog.Tick());

  jobMayEnd.set_value();
  EXPECT_EQ(clock.AwaitSleep(1), jobs::Worker::kPollInterval);  // no job left: polls later
  time.Advance(kAllowance);
  EXPECT_TRUE(dog.Tick());
  EXPECT_EQ(socket.Drain(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
  // A five-second poll wait that does not end is a hang.
  time.Advance(jobs::Worker::kPollInterval + seconds(1));
  EXPECT_FALSE(dog.Tick());
  EXPECT_TRUE(socket.Drain().empty());
  EXPECT_NE(log.Err().find("worker has not reported in time"), std::string::npos) << log.Err();
}

}  // namespace
}  // namespace rovuduv::runtime
