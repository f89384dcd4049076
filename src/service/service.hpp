#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rovuduv::service {

inline constexpr std::string_view kReady = "READY=1";
inline constexpr std::string_view kWatchdog = "WATCHDOG=1";

// Sends one state assignment ("READY=1", "STATUS=...", "WATCHDOG=1") to the service manager
// whose socket NOTIFY_SOCKET names. Returns true when it was sent; without NOTIFY_SOCKET it
// does nothing and returns false. Safe from any thread.
bool Send(std::string_view state);

// "READY=1": the agent is built and starting.
bool Ready();

// "STATUS=" and `text`, the line the service manager shows for the agent. A line break in
// `text` becomes a space, so the text cannot add assignments of its own.
bool SetStatus(std::string_view text);

// The time within which the service manager expects "WATCHDOG=1" from this process, when it
// asked for one (WATCHDOG_USEC, and WATCHDOG_PID naming this process when set).
std::optional<std::chrono::microseconds> WatchdogTimeout();

}  // namespace rovuduv::service
