#include "notify/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/dynamic_library.hpp"

namespace rovuduv::notify {
namespace {

// The service manager's library, loaded when the manager has asked for notifications. Loaded
// at start, it and the libraries it pulls in would hold about 0.8 MB of the agent's resident
// memory for the process's life on every host, service manager or not.
struct Library {
  decltype(&::sd_notify) notify = nullptr;
  decltype(&::sd_watchdog_enabled) watchdogEnabled = nullptr;
};

const Library* Load() {
  // Without these the library's calls do nothing either: nothing to load.
  if (std::getenv("NOTIFY_SOCKET") == nullptr && std::getenv("WATCHDOG_USEC") == nullptr) {
    return nullptr;
  }
  static const Library library = [] {
    const DynamicLibrary systemd("libsystemd.so.0");
    return Library{systemd.Symbol<decltype(&::sd_notify)>("sd_notify"),
                   systemd.Symbol<decltype(&::sd_watchdog_enabled)>("sd_watchdog_enabled")};
  }();
  return library.notify != nullptr && library.watchdogEnabled != nullptr ? &library : nullptr;
}

}  // namespace

bool Send(std::string_view state) {
  const Library* systemd = Load();
  if (systemd == nullptr) return false;
  const std::string text(state);
  // The environment is kept: NOTIFY_SOCKET is read again at each call, and the package tool's
  // children that inherit it are refused by the service manager (NotifyAccess=main).
  return systemd->notify(0, text.c_str()) > 0;
}

bool Ready() { return Send(kReady); }

bool SetStatus(std::string_view text) {
  std::string state = "STATUS=";
  for (char c : text) state.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return Send(state);
}

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  const Library* systemd = Load();
  uint64_t usec = 0;
  if (systemd == nullptr || systemd->watchdogEnabled(0, &usec) <= 0 || usec == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(usec);
}

}  // namespace rovuduv::notify
