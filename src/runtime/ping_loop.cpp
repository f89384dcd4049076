#include "runtime/ping_loop.hpp"

#include <malloc.h>

#include <algorithm>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "runtime/backoff.hpp"
#include "settings/config.hpp"
#include "trace/trace.hpp"

namespace rovuduv::runtime {

control::PingResponse MaskSecrets(control::PingResponse reply) {
  if (reply.Envelope.Command.Input.has_value()) {
    for (auto& secret : reply.Envelope.Command.Input->Secret) secret.Value = "xxx";
  }
  return reply;
}

bool PingLoop::updateDeviceInfo(std::stop_token stop) {
  ROVUDUV_TRACE();
  auto& log = logging::Kestor();
  log.Info.Print("updating device information");
  status_.DeviceInfoWaiting();
  double failures = 0;
  while (true) {
    pulse_.Beat();
    Status s = ctl_.UpdateDeviceInfo();
    if (s.ok()) break;
    const auto wait = nextInterval(failures);
    const double minutes = std::chrono::duration<double>(wait).count() / 60;
    log.Error.Printf(
        "cannot connect to thalon: {}, waiting {:.2f} minutes before attempting again\n",
        s.message(), minutes);
    pulse_.Waiting(wait);
    if (!clock_.SleepFor(wait, stop)) return false;
    failures += 1;
  }
  pingInterval_ = kInitialPingInterval;
  return true;
}

void PingLoop::dump(const control::PingResponse& reply) {
  // The writer cannot fail, so "cannot marshal thalon response" has no cause here.
  logging::Kestor().Debug.Printf("Thalon sent command below: \n{}\n",
                                 control::ToJson(MaskSecrets(reply), json::Escape::Html));
}

void PingLoop::pingOnce() {
  auto& log = logging::Kestor();
  auto reply = ctl_.Ping();
  control::PingResponse response;
  if (!reply.ok()) {
    log.Warning.Printf("ping failed: {}\n", reply.message());
    status_.PingFailed(clock_.Now());
    connected_ = false;
  } else {
    if (!connected_) log.Info.Print("ping loop operational\n");
    status_.PingSucceeded();
    connected_ = true;
    response = std::move(reply).value();
    Status verified = verifier_.verifyCommand(response.Envelope, response.Signature);
    if (!settings::Config::Get(settings::ConfigKey::KestorDebug).empty()) dump(response);
    if (!verified.ok()) {
      log.Warning.Printf("invalid host signature, cannot trust the thalon => {}\n",
                         verified.message());
    } else if (response.Envelope.Command.JobId > 0) {
      jobs_.AddJob(response.Envelope.Command);
    }
  }
  // Thalon sets the interval whether or not the command verified, so it is held to a range
  // that neither floods Thalon nor silences the agent for good.
  const auto asked = std::chrono::nanoseconds(response.Envelope.Interval);
  if (asked <= std::chrono::nanoseconds::zero()) return;
  const auto interval = std::clamp(asked, kMinPingInterval, kMaxPingInterval);
  if (interval != asked && asked != lastClamped_) {
    log.Warning.Printf("ping interval of {} ns is out of range, using {:.0f} seconds\n",
                       asked.count(), std::chrono::duration<double>(interval).count());
  }
  lastClamped_ = interval != asked ? asked : std::chrono::nanoseconds::zero();
  if (interval != pingInterval_) {
    log.Info.Printf("adjusting ping interval to {:.0f} seconds\n",
                    std::chrono::duration<double>(interval).count());
    pingInterval_ = interval;
  }
}

void PingLoop::ping(std::stop_token stop) {
  ROVUDUV_TRACE();
  // The reply, its parse tree, the verifier's and the transfer's buffers are freed after a
  // turn; a trim hands their pages back so they are not resident through the sleep. But the
  // next turn then faults them in again: the verification alone allocates and zeroes some
  // 300 KB, and those faults plus the trim cost more CPU than the rest of a ping. So the
  // trim comes before long sleeps only, where it keeps the idle figures and costs little
  // per second; a loop pinging more often keeps the pages between its turns and trims once
  // every kTrimAtLeastEvery, so what a job left freed still goes back.
  std::chrono::nanoseconds sinceTrim = kTrimAtLeastEvery;
  while (!stop.stop_requested()) {
    pulse_.Beat();
    pingOnce();
    if (pingInterval_ >= kTrimBeforeSleep || sinceTrim >= kTrimAtLeastEvery) {
      if (trim_) {
        trim_();
      } else {
        ::malloc_trim(0);
      }
      sinceTrim = std::chrono::nanoseconds::zero();
    }
    pulse_.Waiting(pingInterval_);
    if (!clock_.SleepFor(pingInterval_, stop)) return;
    sinceTrim += pingInterval_;
  }
}

}  // namespace rovuduv::runtime
