#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "control/client.hpp"
#include "control/records.hpp"
#include "eventtypes/event.hpp"
#include "hostinfo/host_info.hpp"
#include "jobs/job_result.hpp"

namespace rovuduv::control {

// The job results waiting to go back with the next ping. The worker satisfies it through an
// adapter; calls come from the ping loop's thread only.
struct ResultQueue {
  virtual ~ResultQueue() = default;
  // The oldest stored result, or none.
  virtual ::rovuduv::Result<std::optional<jobs::JobResult>> Result() = 0;
  // Removes a result once Thalon has accepted the ping that carried it.
  virtual Status RemoveResult(const jobs::JobResult& result) = 0;
  // Sets aside, kept on disk but never sent again, a result whose request Thalon keeps
  // refusing. A queue that cannot do so says so.
  virtual Status RefuseResult(const jobs::JobResult& result) {
    (void)result;
    return MakeError("this queue cannot set results aside");
  }
};

// Presents any source with the same two operations (the worker) as a ResultQueue. The
// source must outlive the adapter.
template <class Source>
class ResultQueueAdapter : public ResultQueue {
 public:
  explicit ResultQueueAdapter(Source& source) : source_(source) {}
  ::rovuduv::Result<std::optional<jobs::JobResult>> Result() override { return source_.Result(); }
  Status RemoveResult(const jobs::JobResult& result) override {
    return source_.RemoveResult(result);
  }
  Status RefuseResult(const jobs::JobResult& result) override {
    return source_.RefuseResult(result);
  }

 private:
  Source& source_;
};

// What NewThalon needs from the agent's start.
struct ThalonOptions {
  std::string ThalonURI;  // the identity's comma-separated list of base URIs
  bool InsecureSkipVerify = false;
  hostinfo::HostInfo Info;  // HostID holds the identity's host UUID
  // Called after a failed ping whose reply body reads "DECOMMISSIONED". Empty means the
  // default: delete the stored host identity and end the process with status 1.
  std::function<void()> Decommission;
  // The clock of the request token; null means the real clock.
  Clock* clock = nullptr;
};

// The client of the Thalon control plane. Read-only after NewThalon; safe for concurrent
// calls from the ping loop, the device information loop, the event intake and the CVE
// exporter.
class Thalon {
 public:
  // PUT "%s/api/ping", carrying the oldest job result when one waits. The result is removed
  // from the queue only after Thalon accepted the ping. When Thalon refuses the request
  // itself (400, 413 or 422) kMaxRefusals times in a row while it carries the same result,
  // that result is set aside (ResultQueue::RefuseResult) with a KESTOR error line, so the
  // next one can go; other statuses neither count nor reset the count.
  Result<PingResponse> Ping();
  static constexpr int kMaxRefusals = 3;
  // PUT "%s/api/device/info" with the host's device information.
  Status UpdateDeviceInfo();
  // POST "%s/api/event" with the events list. `status`, when given, receives the status of
  // Thalon's reply, or 0 when none came back.
  Status SubmitEvents(const eventtypes::Events& events, int* status = nullptr);
  // POST "%s/cve/upload" with the report's bytes.
  Status SubmitCveReport(std::string report);

  // The request processor of every call: sets Authorization to a fresh token and
  // Content-Type to "application/json". Never fails.
  Status addToken(Request& request, const Serializable* payload) const;

  const ClientConf& cfg() const { return cfg_; }
  const hostinfo::HostInfo& host() const { return host_; }
  Client& client() { return *client_; }

 private:
  friend Result<std::unique_ptr<Thalon>> NewThalon(std::shared_ptr<ResultQueue> worker,
                                                   ThalonOptions options);
  Thalon() = default;

  HttpRequestProcessor processor() const;
  void noteRefusal(const jobs::JobResult& result, long status);

  std::unique_ptr<Client> client_;
  ClientConf cfg_;
  hostinfo::HostInfo host_;
  std::shared_ptr<ResultQueue> worker_;  // may be null: no results ever wait
  std::function<void()> decommission_;
  Clock* clock_ = nullptr;
  // The result that the last refused pings carried, and how many refusals in a row.
  std::mutex refusalsMu_;
  int64_t refusedJob_ = 0;  // guarded by refusalsMu_
  int refusals_ = 0;        // guarded by refusalsMu_
  // The job whose result Thalon accepted but whose file could not be removed (a read-only or
  // failing disk); 0 for none. That result is not sent again: its removal is tried again at
  // each ping, and the results after it go once it is gone.
  std::atomic<int64_t> acceptedJob_{0};
};

// Tries the base URIs of options.ThalonURI in order and keeps the first that answers its
// probe with 200. Errors: "failed to create Thalon http client: %s", "thalon endpoint found
// but could not connect, reason: %s", "could not find a working endpoint for a thalon".
Result<std::unique_ptr<Thalon>> NewThalon(std::shared_ptr<ResultQueue> worker,
                                          ThalonOptions options);

// The request token: Base64 of "%s|%s|%s|%d" (host UUID, host IP, host name, Unix seconds),
// reversed character by character.
std::string newToken(std::string_view hostUUID, std::string_view hostIP, std::string_view hostName,
                     Clock& clock = RealClock());
std::string reverse(std::string_view text);

// The default decommission: deletes the stored host identity (`deleteIdentity`, the stored
// identity's deletion when empty) and exits with status 1. A failed deletion is logged as
// "cannot delete host identity: %s" on the KESTOR error logger before the exit.
[[noreturn]] void DeleteIdentityAndExit(const std::function<Status()>& deleteIdentity = {});

}  // namespace rovuduv::control
