#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace rovuduv::service {

// The monotonic time that report deadlines are kept in; tests give a time of their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class Pulse;

// The loops under watch and when each is due to report next. A loop that waits on purpose
// (a poll interval, a back-off, a ping interval) or runs a job says so and is not due until
// that ends; a loop that stops reporting misses its deadline, and the watchdog stops feeding
// the service manager.
//
// Threading: loops are added before they start; reports come from the loops' threads and
// Overdue from the watchdog's, through atomics.
class Board {
 public:
  explicit Board(SteadyNow now = std::chrono::steady_clock::now);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Puts a loop under watch. `allowance` is the longest one turn of it may take while it
  // neither waits on purpose nor reports. The loop is not due before its first report.
  Pulse Add(std::string name, std::chrono::nanoseconds allowance);

  // The name of the first loop whose report is overdue now; none when every loop is in time.
  std::optional<std::string> Overdue() const;

 private:
  friend class Pulse;
  // Never due: a loop that has not reported yet, or runs work of no fixed length.
  static constexpr int64_t kNever = INT64_MAX;

  struct Slot {
    std::string name;
    int64_t allowance;                 // nanoseconds
    std::atomic<int64_t> due{kNever};  // nanoseconds of the board's time
  };

  int64_t Now() const;
  void SetDue(Slot& slot, int64_t wait) const;

  SteadyNow now_;
  mutable std::mutex mu_;   // guards the list itself, not the deadlines
  std::deque<Slot> slots_;  // deque: a Pulse keeps a pointer to its slot
};

// A loop's handle on its board. A Pulse made by default belongs to no board and its reports
// do nothing, so loops that run outside the agent (tests, tools) need no board.
class Pulse {
 public:
  Pulse() = default;

  // The loop is making progress: it reports again within its allowance.
  void Beat();
  // The loop waits on purpose for `wait`: it reports again within `wait` and its allowance.
  void Waiting(std::chrono::nanoseconds wait);
  // The loop runs work of no fixed length on purpose (a job in a child process): it is not
  // due until its next report.
  void Unbounded();

 private:
  friend class Board;
  Pulse(const Board* board, Board::Slot* slot) : board_(board), slot_(slot) {}

  const Board* board_ = nullptr;
  Board::Slot* slot_ = nullptr;
};

}  // namespace rovuduv::service
