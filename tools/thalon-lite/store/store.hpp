#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/cmd_info.hpp"
#include "jobs/job_result.hpp"
#include "store/sqlite.hpp"

namespace thalonlite::store {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// A job as an operator queues it.
struct NewJob {
  std::string host;
  std::string package;
  std::string function;
  NameValues vars;
  NameValues secrets;  // kept only until the job's result arrives
  bool verbose = false;
  bool runtime = false;
};

// A job as it is listed; secrets appear by name only.
struct JobRow {
  int64_t id = 0;
  std::string host;
  std::string package;
  std::string function;
  bool verbose = false;
  bool runtime = false;
  NameValues vars;
  std::vector<std::string> secret_names;
  std::string state;  // "queued", "sent" or "done"
  int64_t created = 0;
  std::optional<int64_t> sent;
  int64_t send_count = 0;
  // The result, once it arrived.
  std::optional<int64_t> received;
  bool success = false;
  std::string log;
  std::string err;
  std::string time;  // the agent's own time of the result
};

// The facts of a device report that the host list shows; the whole body is kept too.
struct DeviceFacts {
  std::string hostname;
  std::string local_ip;
  std::string os;
  std::string platform;
  std::string platform_version;
  std::string kernel_version;
  int64_t cpus = 0;
  double total_memory = 0;
};

struct HostRow {
  std::string uuid;
  int64_t created = 0;
  std::optional<int64_t> last_ping;
  std::string last_address;
  bool decommissioned = false;
  std::optional<int64_t> device_received;
  DeviceFacts device;
};

// One event as the agent forwarded it.
struct NewEvent {
  std::string type;
  std::string source;
  int64_t created = 0;
  std::string reference;
  std::string body;  // the event's own JSON text
};

struct EventRow {
  int64_t id = 0;
  std::string host;
  int64_t received = 0;
  NewEvent event;
};

struct CveRow {
  int64_t id = 0;
  std::string host;
  int64_t received = 0;
  std::string report;  // the report's bytes, decoded
};

// What a ping leads to.
struct PingOutcome {
  bool known = false;                         // the host is enrolled
  bool decommissioned = false;                // the host was decommissioned: it gets no job
  bool result_recorded = false;               // the ping's result was new and is now stored
  std::optional<rovuduv::jobs::CmdInfo> job;  // the job to hand out, secrets included
  int64_t interval_seconds = 0;
};

enum class HostState { Unknown, Active, Decommissioned };

// The control plane's records in one SQLite file. Every method is one transaction: it
// happens whole or not at all. Methods may be called from any thread; they are serialised.
// Times are Unix milliseconds given by the caller.
class Store {
 public:
  static constexpr int64_t kDefaultIntervalSeconds = 15;

  // A store that another process keeps locked for longer than `busy_timeout_ms` fails the
  // call that meets the lock.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, int busy_timeout_ms = 5000);

  Status AddHost(const std::string& uuid, int64_t now);
  Result<HostState> StateOf(const std::string& uuid);
  Status SaveDeviceReport(const std::string& host, const DeviceFacts& facts,
                          const std::string& body, int64_t now);

  // Records the ping, stores `result` when it is the first result of one of the host's
  // jobs, and hands out the host's oldest queued job (or one sent at least `resend_after_ms`
  // ago without a result), marking it sent.
  Result<PingOutcome> Ping(const std::string& host, const std::string& address,
                           const std::optional<rovuduv::jobs::JobResult>& result, int64_t now,
                           int64_t resend_after_ms);

  Result<int64_t> AddJob(const NewJob& job, int64_t now);
  Status AddEvents(const std::string& host, const std::vector<NewEvent>& events, int64_t now);
  Status AddCveReport(const std::string& host, const std::string& report, int64_t now);
  Status Decommission(const std::string& host);
  // Forgets a host and everything kept about it: jobs (with secrets and results), device
  // reports, events and CVE reports. "unknown host %s" when there is none.
  Status RemoveHost(const std::string& host);
  Status SetInterval(int64_t seconds);
  Result<int64_t> Interval();

  // Lists, oldest first; an empty host means every host.
  Result<std::vector<HostRow>> Hosts();
  Result<std::vector<JobRow>> Jobs(const std::string& host);
  Result<std::vector<EventRow>> Events(const std::string& host);
  Result<std::vector<CveRow>> CveReports(const std::string& host);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  Result<HostState> stateOf(const std::string& uuid);  // caller holds mu_
  Result<int64_t> interval();                          // caller holds mu_
  void scrub();                                        // caller holds mu_

  std::mutex mu_;
  Database db_;  // guarded by mu_
};

}  // namespace thalonlite::store
