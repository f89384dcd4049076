/*
 * Turns ping results into status lines, sending one only when the state changes. The state has no
 * lock, so calls must not overlap.
 */
#include "service/ping_status.hpp"

#include <string>
#include <utility>

#include "json/writer.hpp"
#include "service/service.hpp"

namespace rovuduv::service {

PingStatus::PingStatus(Setter set) : set_(set ? std::move(set) : Setter(SetStatus)) {}

void PingStatus::DeviceInfoWaiting() {
  state_ = State::Starting;
  set_(kStatusDeviceInfo);
}

void PingStatus::PingSucceeded() {
  if (state_ == State::Operational) return;
  // The setter's result is ignored, so a line that was not sent is not retried on the next
  // success.
  state_ = State::Operational;
  set_(kStatusOperational);
}

void PingStatus::PingFailed(std::chrono::system_clock::time_point now) {
  if (state_ == State::Failing) return;
  state_ = State::Failing;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  set_(std::string(kStatusFailingSince) + json::FormatTime(json::ZonedTime::FromUtc(seconds, 0)));
}

}  // namespace rovuduv::service
