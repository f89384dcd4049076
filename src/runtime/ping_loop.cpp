#include "runtime/ping_loop.hpp"

#include <malloc.h>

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
  double failures = 0;
  while (true) {
    Status s = ctl_.UpdateDeviceInfo();
    if (s.ok()) break;
    const auto wait = nextInterval(failures);
    const double minutes = std::chrono::duration<double>(wait).count() / 60;
    log.Error.Printf(
        "cannot connect to thalon: {}, waiting {:.2f} minutes before attempting again\n",
        s.message(), minutes);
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
    connected_ = false;
  } else {
    if (!connected_) log.Info.Print("ping loop operational\n");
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
  // Thalon sets the interval whether or not the command verified.
  const auto interval = std::chrono::nanoseconds(response.Envelope.Interval);
  const double seconds = std::chrono::duration<double>(interval).count();
  if (seconds > 0 && interval != pingInterval_) {
    log.Info.Printf("adjusting ping interval to {:.0f} seconds\n", seconds);
    pingInterval_ = interval;
  }
}

void PingLoop::ping(std::stop_token stop) {
  ROVUDUV_TRACE();
  while (!stop.stop_requested()) {
    pingOnce();
    // The reply, its parse tree and the transfer buffers are freed by now: their pages go back
    // to the system instead of staying resident for the whole sleep.
    ::malloc_trim(0);
    if (!clock_.SleepFor(pingInterval_, stop)) return;
  }
}

}  // namespace rovuduv::runtime
