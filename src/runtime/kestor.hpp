#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/thalon.hpp"
#include "cve/exporter.hpp"
#include "events/processor.hpp"
#include "hostinfo/host_info.hpp"
#include "jobs/worker.hpp"
#include "runtime/ping_loop.hpp"
#include "runtime/verify.hpp"
#include "service/heartbeat.hpp"
#include "service/watchdog.hpp"
#include "settings/config.hpp"

namespace rovuduv::runtime {

// The start options that `launch` gathers from its flags.
struct KestorOptions {
  bool Tracing = false;
  hostinfo::HostInfo Info;
  bool CPU = false;
  bool MEM = false;
  bool InsecureSkipVerify = false;
  std::string CVEPath;         // empty: no CVE exporter
  int64_t CVEUploadDelay = 5;  // minutes
};

// The agent. Built once by NewKestor on the main thread; Start runs it on that thread for the
// rest of the process's life.
class Kestor {
 public:
  // Starts the side activities and the worker, reports the device information (blocking
  // until Thalon accepts it) and runs the ping loop. Returns only when `stop` is requested,
  // which the agent never does.
  void Start(std::stop_token stop = {});

  const KestorOptions& options() const { return options_; }
  const settings::Config& cfg() const { return cfg_; }
  bool connected() const { return loop_->connected(); }
  std::chrono::nanoseconds pingInterval() const { return loop_->pingInterval(); }

 private:
  friend Result<std::unique_ptr<Kestor>> NewKestor(KestorOptions options);
  Kestor() = default;

  settings::Config cfg_;
  // The loops that the service manager's watchdog waits on; made before the worker.
  std::unique_ptr<service::Board> board_;
  std::unique_ptr<service::Watchdog> watchdog_;  // when the service manager asks for one
  std::shared_ptr<jobs::Worker> worker_;
  std::unique_ptr<control::Thalon> ctl_;  // shared read-only with the CVE exporter and events
  KestorOptions options_;  // options_.Info is the host facts, HostID from the identity
  std::unique_ptr<CommandVerifier> verifier_;
  std::unique_ptr<ControlPlane> calls_;
  std::unique_ptr<JobQueue> queue_;
  std::unique_ptr<PingLoop> loop_;                  // owns `connected` and `pingInterval`
  std::unique_ptr<cve::CVEExporter> cveExporter_;   // present exactly when CVEPath is set
  std::unique_ptr<events::EventProcessor> events_;  // uses ctl_: declared after it
};

// Builds the agent: start banner, data folders (checked before the tracer writes into one),
// tracer, host identity, package tool check, settings, worker, Thalon endpoint, optional
// profile of the rest of the construction. Ends the process with status 1 itself for a
// folder that fails its checks, a missing identity, a missing package tool and two profiles
// at once; returns the error when no Thalon endpoint works.
Result<std::unique_ptr<Kestor>> NewKestor(KestorOptions options);

// True when an executable file `name` is found on PATH (only absolute entries are searched).
bool commandExists(std::string_view name);

}  // namespace rovuduv::runtime
