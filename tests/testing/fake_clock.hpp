#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.hpp"

namespace rovuduv::testing {

// A clock the test drives. Its time stands still unless the test sets it, steps it on every
// reading (Set with a step) or lets sleeps advance it (AdvanceOnSleep). Every sleep is
// recorded and returns at once, unless the clock blocks (Block): then a sleep lasts until
// its stop token is requested, as the real clock's would without end. Thread-safe.
class FakeClock : public Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  FakeClock() = default;
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    const TimePoint now = now_;
    now_ += step_;
    return now;
  }

  // Returns false when a stop is requested (through `stop`, or by StopAt), true otherwise.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    const size_t n = sleeps_.size();
    cv_.notify_all();
    if (onSleep_) onSleep_(n);
    if (onSleepFor_) onSleepFor_(d);
    if (advance_) now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (stopAt_ != 0 && n >= stopAt_) {
      stop_.request_stop();
      return false;
    }
    if (blocking_) {
      std::condition_variable_any wake;
      wake.wait(lock, stop, [] { return false; });
      return false;
    }
    return !stop.stop_requested() && !stop_.stop_requested();
  }

  // The time from now on, standing still, or moving by `step` after every reading.
  void Set(TimePoint t, std::chrono::nanoseconds step = {}) {
    std::lock_guard lock(mu_);
    now_ = t;
    step_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  }
  // The same with the time given in nanoseconds since the epoch.
  void Set(int64_t nanos, std::chrono::nanoseconds step = {}) {
    Set(TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos))),
        step);
  }
  // Every later sleep moves the time on by its length.
  void AdvanceOnSleep() {
    std::lock_guard lock(mu_);
    advance_ = true;
  }
  // Every later sleep lasts until it is stopped.
  void Block() {
    std::lock_guard lock(mu_);
    blocking_ = true;
  }
  // The `n`th sleep, and any after it, returns false at once, as when the caller was asked
  // to stop (the agent ended); the clock's stop token is requested then too.
  void StopAt(size_t n) {
    std::lock_guard lock(mu_);
    stopAt_ = n;
  }
  // StopAt(n), and the token that is requested at that sleep, for the code under test.
  std::stop_token StopAfter(size_t n) {
    StopAt(n);
    return stop_.get_token();
  }
  // Called, under the clock's lock, with the number of sleeps so far at each sleep (a fault
  // that mends itself).
  void OnSleep(std::function<void(size_t)> fn) {
    std::lock_guard lock(mu_);
    onSleep_ = std::move(fn);
  }
  // Called, under the clock's lock, with the length of each sleep as it begins.
  void OnSleepFor(std::function<void(std::chrono::nanoseconds)> fn) {
    std::lock_guard lock(mu_);
    onSleepFor_ = std::move(fn);
  }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until `n` sleeps have begun; the bound only keeps a broken test from hanging.
  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};                                           // guarded by mu_
  std::chrono::system_clock::duration step_{};                // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;              // guarded by mu_
  std::function<void(size_t)> onSleep_;                       // guarded by mu_
  std::function<void(std::chrono::nanoseconds)> onSleepFor_;  // guarded by mu_
  size_t stopAt_ = 0;                                         // guarded by mu_; 0: never
  bool advance_ = false;                                      // guarded by mu_
  bool blocking_ = false;                                     // guarded by mu_
  std::stop_source stop_;
};

}  // namespace rovuduv::testing
