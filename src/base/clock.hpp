#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace rovuduv {

// The clock and the sleep of every loop, injected so tests need no real waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps for `d` or until `stop` is requested; returns false when stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The real clock: system time and an interruptible wait.
class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  // Any duration is slept safely: the wait goes in steps short enough that no wake-up time
  // overflows, however long the whole (up to the largest 64-bit count of nanoseconds).
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    constexpr std::chrono::nanoseconds kStep = std::chrono::hours(24 * 365);
    if (!stop.stop_possible()) {
      // Nothing can end this sleep early (the agent's main thread): a plain timed sleep, one
      // system call, without the lock, the condition variable and the wake-up that glibc's
      // condition variable issues on its lock after every timed-out wait.
      while (d > std::chrono::nanoseconds::zero()) {
        const auto step = std::min(d, kStep);
        std::this_thread::sleep_for(step);
        d -= step;
      }
      return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (d > std::chrono::nanoseconds::zero()) {
      const auto step = std::min(d, kStep);
      if (cv.wait_for(lock, stop, step, [] { return false; }) || stop.stop_requested()) {
        return false;
      }
      d -= step;
    }
    return !stop.stop_requested();
  }
};

// The process-wide real clock.
inline Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace rovuduv
