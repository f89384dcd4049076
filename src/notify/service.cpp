#include "notify/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace rovuduv::notify {

bool Send(std::string_view state) {
  const std::string text(state);
  // The environment is kept: NOTIFY_SOCKET is read again at each call, and the package tool's
  // children that inherit it are refused by the service manager (NotifyAccess=main).
  return ::sd_notify(0, text.c_str()) > 0;
}

bool Ready() { return Send(kReady); }

bool SetStatus(std::string_view text) {
  std::string state = "STATUS=";
  for (char c : text) state.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return Send(state);
}

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace rovuduv::notify
