/*
 * A thread asks the board for an overdue loop once per period and feeds the service manager only
 * when there is none.
 */
#include "service/watchdog.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "logging/logger.hpp"
#include "service/service.hpp"

namespace rovuduv::service {

Watchdog::Watchdog(const Board& board, std::chrono::nanoseconds period, Sender send)
    : board_(board), period_(period), send_(send ? std::move(send) : Sender(Send)) {}

bool Watchdog::Tick() {
  if (auto late = board_.Overdue()) {
    if (!overdueLogged_) {
      logging::Kestor().Error.Printf(
          "{} has not reported in time, the service watchdog is no longer fed\n", *late);
      overdueLogged_ = true;
    }
    return false;
  }
  // Cleared on recovery, so the next miss is logged again.
  overdueLogged_ = false;
  send_(kWatchdog);
  return true;
}

void Watchdog::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      Tick();
      // The predicate stays false, so a spurious wakeup does not cut the wait short; the period's
      // end or a stop request does.
      cv.wait_for(lock, stop, period_, [] { return false; });
    }
  });
}

}  // namespace rovuduv::service
