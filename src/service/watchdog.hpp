#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "service/heartbeat.hpp"

namespace rovuduv::service {

// Feeds the service manager's watchdog ("WATCHDOG=1") while every loop on the board reports
// in time. When one misses its deadline the feeding stops, so the service manager ends and
// restarts the agent once its watchdog time has passed; should the loop report again before
// that, the feeding goes on.
class Watchdog {
 public:
  // Sends one state assignment; the default is the service manager's socket.
  using Sender = std::function<bool(std::string_view)>;

  Watchdog(const Board& board, std::chrono::nanoseconds period, Sender send = {});
  // Stops the thread at its next wait and joins it. The agent never does this; tests do.
  ~Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // One look at the board: sends "WATCHDOG=1" and returns true when every loop is in time;
  // else logs the first overdue loop (once until it reports again) and sends nothing.
  bool Tick();

  // Ticks at once and then every period on a thread of its own.
  void Start();

 private:
  const Board& board_;
  const std::chrono::nanoseconds period_;
  Sender send_;
  bool overdueLogged_ = false;  // used by the ticking thread only
  std::jthread thread_;         // declared last: stopped and joined before the rest goes
};

}  // namespace rovuduv::service
