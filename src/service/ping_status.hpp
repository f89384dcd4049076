#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace rovuduv::service {

inline constexpr std::string_view kStatusDeviceInfo =
    "waiting for the control plane to accept device information";
inline constexpr std::string_view kStatusOperational = "ping loop operational";
// Followed by the UTC time of the first failed ping of the outage, as RFC 3339 text.
inline constexpr std::string_view kStatusFailingSince = "ping failing since ";

// The status line of the agent's main thread: it changes when the agent starts waiting for
// Thalon to take the device information, when pings start to fail and when they work again.
// The line carries no error text: the service manager shows it to every local user, while
// the errors go to the log.
class PingStatus {
 public:
  // Sets the status text; the default is the service manager's STATUS=.
  using Setter = std::function<bool(std::string_view)>;

  explicit PingStatus(Setter set = {});

  void DeviceInfoWaiting();
  void PingSucceeded();
  void PingFailed(std::chrono::system_clock::time_point now);

 private:
  enum class State { Starting, Operational, Failing };
  Setter set_;
  State state_ = State::Starting;
};

}  // namespace rovuduv::service
