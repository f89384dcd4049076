#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "control/records.hpp"
#include "control/thalon.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/worker.hpp"
#include "runtime/verify.hpp"
#include "service/heartbeat.hpp"
#include "service/ping_status.hpp"

namespace rovuduv::runtime {

// The two calls of the control plane that the agent's main thread makes.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual Result<control::PingResponse> Ping() = 0;
  virtual Status UpdateDeviceInfo() = 0;
};

// Where verified jobs go (the worker's spool). Failures are logged by the queue itself.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  virtual void AddJob(const jobs::CmdInfo& cmd) = 0;
};

// The Thalon client as the main thread's loops see it.
class ThalonCalls : public ControlPlane {
 public:
  explicit ThalonCalls(control::Thalon& thalon) : thalon_(thalon) {}
  Result<control::PingResponse> Ping() override { return thalon_.Ping(); }
  Status UpdateDeviceInfo() override { return thalon_.UpdateDeviceInfo(); }

 private:
  control::Thalon& thalon_;
};

// The worker's spool: the ping loop queues jobs into it, the Thalon client takes results.
class WorkerJobs : public JobQueue, public control::ResultQueue {
 public:
  explicit WorkerJobs(std::shared_ptr<jobs::Worker> worker) : worker_(std::move(worker)) {}
  void AddJob(const jobs::CmdInfo& cmd) override { worker_->AddJob(cmd); }
  ::rovuduv::Result<std::optional<jobs::JobResult>> Result() override { return worker_->Result(); }
  Status RemoveResult(const jobs::JobResult& result) override {
    return worker_->RemoveResult(result);
  }
  Status RefuseResult(const jobs::JobResult& result) override {
    return worker_->RefuseResult(result);
  }

 private:
  std::shared_ptr<jobs::Worker> worker_;
};

// The initial ping interval, set once Thalon has accepted the device information.
inline constexpr std::chrono::nanoseconds kInitialPingInterval = std::chrono::seconds(15);
// The range an interval asked for by Thalon is held to.
inline constexpr std::chrono::nanoseconds kMinPingInterval = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxPingInterval = std::chrono::hours(24);

// When the ping loop hands freed heap pages back to the system: before every sleep at least
// this long, and otherwise once this much sleep has passed since the last time.
inline constexpr std::chrono::nanoseconds kTrimBeforeSleep = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kTrimAtLeastEvery = std::chrono::seconds(60);

// The main thread's conversation with Thalon: the device information report with back-off,
// then the ping loop. One thread only; `connected` and `pingInterval` are not shared.
class PingLoop {
 public:
  PingLoop(ControlPlane& ctl, JobQueue& jobs, const CommandVerifier& verifier,
           Clock& clock = RealClock())
      : ctl_(ctl), jobs_(jobs), verifier_(verifier), clock_(clock) {}

  // Reports the device information until Thalon accepts it, waiting nextInterval(failures)
  // after each refusal, then sets the ping interval to 15 seconds. Returns false only when
  // `stop` was requested first.
  bool updateDeviceInfo(std::stop_token stop = {});

  // One turn of the loop without its sleep: ping, verify, queue a verified job, adopt the
  // interval, held to [kMinPingInterval, kMaxPingInterval] with one warning line per
  // out-of-range value asked for.
  void pingOnce();

  // Turns and sleeps until `stop` is requested; in the agent, never. Between a turn and its
  // sleep the heap is trimmed as kTrimBeforeSleep and kTrimAtLeastEvery tell.
  void ping(std::stop_token stop = {});

  // Reports the loops' progress to `pulse` from now on (nowhere by default).
  void watch(service::Pulse pulse) { pulse_ = pulse; }
  // What trims the heap; by default malloc_trim(0).
  void setHeapTrim(std::function<void()> trim) { trim_ = std::move(trim); }

  bool connected() const { return connected_; }
  std::chrono::nanoseconds pingInterval() const { return pingInterval_; }

 private:
  void dump(const control::PingResponse& reply);

  ControlPlane& ctl_;
  JobQueue& jobs_;
  const CommandVerifier& verifier_;
  Clock& clock_;
  bool connected_ = false;
  std::chrono::nanoseconds pingInterval_ = kInitialPingInterval;
  service::Pulse pulse_;
  service::PingStatus status_;  // the service manager's status line
  // The out-of-range interval last warned about; zero when the last one was in range.
  std::chrono::nanoseconds lastClamped_{0};
  std::function<void()> trim_;
};

// The reply as the debug dump shows it: every input secret's value replaced by "xxx".
control::PingResponse MaskSecrets(control::PingResponse reply);

}  // namespace rovuduv::runtime
