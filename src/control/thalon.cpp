/*
 * Talks to the Thalon control plane over HTTP: pings that bring back job results, device
 * information, event lists and CVE reports. NewThalon comes first; it checks the TLS files, probes
 * the base URIs in order and fills in the client, configuration, host and clock that the calls
 * then only read. Each call wraps its data in a Serializable body and gives it to the client with
 * processor(), which adds the token and content type. Ping alone uses the result queue, and it
 * keeps state between calls: the job accepted but not yet removed, and the refusals counted in a
 * row.
 */
#include "control/thalon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "identity/identity.hpp"
#include "jobs/stored_result.hpp"
#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "settings/config.hpp"
#include "trace/trace.hpp"

namespace rovuduv::control {
namespace {

// Goes into the configuration of each client NewThalon creates, so the probes are made under it as
// well as the later calls.
constexpr std::chrono::seconds kThalonTimeout{300};
// Only satisfy the client's validation; no credentials are sent.
constexpr std::string_view kPlaceholderCredential = "x";
// Compared with the upper-cased reply body, so it must stay in capitals. The whole body has to
// match; nothing is trimmed.
constexpr std::string_view kDecommissioned = "DECOMMISSIONED";
// Posted bodies larger than this are sent piece by piece as they are encoded.
constexpr size_t kStreamedEvents = size_t{64} * 1024;

// Keeps empty pieces and trims nothing: "a,,b" gives "a", "" and "b", and an empty list gives one
// empty string, so the result has at least one entry.
std::vector<std::string> SplitAtCommas(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

// The TLS files named in the environment: a certificate and a key come together, and every
// file named can be read, so that a mistake shows at start rather than as a refused call.
Status checkTlsFiles(const settings::TlsFiles& tls) {
  // True when exactly one of the two is set; both empty is fine and means no client certificate.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return MakeError("KESTOR_TLS_CERT and KESTOR_TLS_KEY must be set together");
  }
  for (const auto& [name, file] : {std::pair{"KESTOR_TLS_CERT", &tls.CertFile},
                                   {"KESTOR_TLS_KEY", &tls.KeyFile},
                                   {"KESTOR_TLS_CA", &tls.CAFile}}) {
    if (file->empty()) continue;
    // Only tests that the file opens; its content is not looked at here.
    if (!UniqueFd(::open(file->c_str(), O_RDONLY | O_CLOEXEC))) {
      return MakeError(fmt::format("cannot read {} {}: {}", name, *file, ErrnoText(errno)));
    }
  }
  return Status::Ok();
}

// The explicit range test keeps the result independent of the locale and leaves bytes outside a to
// z, such as those of UTF-8 sequences, as they are.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string reverse(std::string_view text) {
  ROVUDUV_TRACE();
  return std::string(text.rbegin(), text.rend());
}

// The time is cut to whole seconds, so two tokens made for one host within the same second are
// equal. The reversal is applied to the Base64 text, not to the fields, so any padding at its end
// comes out in front.
std::string newToken(std::string_view hostUUID, std::string_view hostIP, std::string_view hostName,
                     Clock& clock) {
  ROVUDUV_TRACE();
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return reverse(Base64Encode(fmt::format("{}|{}|{}|{}", hostUUID, hostIP, hostName, now)));
}

void DeleteIdentityAndExit(const std::function<Status()>& deleteIdentity) {
  const Status deleted = deleteIdentity ? deleteIdentity() : identity::Delete();
  if (!deleted.ok()) {
    logging::Kestor().Error.Printf("cannot delete host identity: {}\n", deleted.message());
  }
  // Must not return: the function is declared [[noreturn]], and coming back from it would be
  // undefined behaviour.
  logging::ExitProcess(1);
}

// The token does not depend on the body, so the payload is unused. clock_ must be set, which
// NewThalon does before it hands the object out.
Status Thalon::addToken(Request& request, const Serializable* /*payload*/) const {
  ROVUDUV_TRACE();
  request.SetHeader("Authorization", newToken(host_.HostID, host_.HostIP, host_.HostName, *clock_));
  request.SetHeader("Content-Type", "application/json");
  return Status::Ok();
}

// The token is made when the returned function runs, not here, so it carries the time of that run.
// The function holds a bare this pointer and must not outlive the Thalon.
HttpRequestProcessor Thalon::processor() const {
  return
      [this](Request& request, const Serializable* payload) { return addToken(request, payload); };
}

Result<PingResponse> Thalon::Ping() {
  ROVUDUV_TRACE();
  std::optional<jobs::JobResult> waiting;
  if (worker_) {
    ::rovuduv::Result<std::optional<jobs::JobResult>> oldest = worker_->Result();
    // An unreadable queue ends the ping before anything is sent.
    if (!oldest.ok()) return oldest.error();
    waiting = std::move(oldest.value());
    if (waiting && waiting->JobId == acceptedJob_.load()) {
      // Thalon has this result already: only its file is left to remove.
      if (Status st = worker_->RemoveResult(*waiting); !st.ok()) {
        logging::Kestor().Error.Printf("failed to remove job result from local queue: {}\n",
                                       st.message());
        // The ping still goes out, without a body, so replies with new commands keep coming while
        // the removal fails.
        waiting.reset();
      } else {
        acceptedJob_.store(0);
        // Asks again so that this same ping can already carry the next result.
        oldest = worker_->Result();
        if (!oldest.ok()) return oldest.error();
        waiting = std::move(oldest.value());
      }
    }
  }
  PingRequest body;
  // The body gets a copy; waiting is still needed after the request, to remove the result or to
  // count its refusal.
  body.Result = waiting;
  Reply reply = client_->MakeRequest("PUT", cfg_.BaseURI + "/api/ping", waiting ? &body : nullptr,
                                     processor());
  if (!reply.ok()) {
    // A failed call may have no response at all, which leaves the text empty. Upper-casing makes
    // the comparison ignore case, and is also why the error below shows the reply in capitals.
    std::string text = reply.response ? UpperAscii(reply.response->Body) : std::string();
    if (text == kDecommissioned) {
      logging::Kestor().Error.Print("device has been decommissioned by the administrator");
      // A handler given by the caller may return; the ping then ends with an error and the reply
      // is not counted as a refusal.
      if (decommission_) {
        decommission_();
      } else {
        DeleteIdentityAndExit();
      }
      return MakeError("device has been decommissioned by the administrator");
    }
    if (waiting && reply.response) noteRefusal(*waiting, reply.response->StatusCode);
    return MakeError(fmt::format("{} {}", reply.status.message(), text));
  }
  // Done before the reply is parsed: if an unreadable reply returned first, a result Thalon has
  // already accepted would be sent again.
  if (waiting) {
    if (Status st = worker_->RemoveResult(*waiting); !st.ok()) {
      logging::Kestor().Error.Printf("failed to remove job result from local queue: {}\n",
                                     st.message());
      // The ping itself still succeeds. The next one finds this id at the head of the queue and
      // only retries the removal.
      acceptedJob_.store(waiting->JobId);
    }
  }
  Result<PingResponse> decoded = ParsePingResponse(reply.response->Body);
  if (!decoded.ok()) {
    return MakeError(fmt::format("cannot read ping response: {}", decoded.message()));
  }
  return decoded;
}

void Thalon::noteRefusal(const jobs::JobResult& result, long status) {
  // The request itself was refused (malformed, too large, unprocessable): sent again it
  // would be refused again and hold back every later result.
  if (status != 400 && status != 413 && status != 422) return;
  std::lock_guard lock(refusalsMu_);
  // The count belongs to one job, so a refusal for a different one starts again from zero.
  if (refusedJob_ != result.JobId) {
    refusedJob_ = result.JobId;
    refusals_ = 0;
  }
  // With kMaxRefusals at 3, the statuses 400, 503, 413, 422 for one job count 1, nothing, 2, 3,
  // and only the last goes on to set the result aside.
  if (++refusals_ < kMaxRefusals) return;
  // Reset before the attempt: if setting aside fails, a full new run of refusals is needed before
  // it is tried again.
  refusals_ = 0;
  if (Status st = worker_->RefuseResult(result); !st.ok()) {
    logging::Kestor().Error.Printf(
        "thalon refused the result of job {} {} times in a row (status {}), cannot set it "
        "aside: {}\n",
        result.JobId, kMaxRefusals, status, st.message());
    return;
  }
  logging::Kestor().Error.Printf(
      "thalon refused the result of job {} {} times in a row (status {}), set aside as {}{}\n",
      result.JobId, kMaxRefusals, status, jobs::ResultFileName(result.JobId), jobs::kRefusedSuffix);
}

Status Thalon::UpdateDeviceInfo() {
  ROVUDUV_TRACE();
  class Body : public Serializable {
   public:
    explicit Body(hostinfo::DeviceInfoRequest req) : req_(std::move(req)) {}
    ::rovuduv::Result<std::string> Bytes() const override { return req_.Bytes(); }

   private:
    hostinfo::DeviceInfoRequest req_;
  };
  // Built anew on each call, but from host_, which is filled once in NewThalon.
  Body body(hostinfo::DeviceInfoRequest::From(host_));
  Reply reply = client_->MakeRequest("PUT", cfg_.BaseURI + "/api/device/info", &body, processor());
  if (!reply.ok()) {
    return MakeError(fmt::format("cannot update device info: {}", reply.status.message()));
  }
  return Status::Ok();
}

Status Thalon::SubmitEvents(const eventtypes::Events& events, int* status) {
  // The list is written from the posted body as the request goes out: a large one is never
  // held a second time.
  class Stream : public BodyReader {
   public:
    explicit Stream(const eventtypes::Events& events)
        : size_(events.EncodedSize()), encoder_(events) {}
    uint64_t size() const override { return size_; }
    ::rovuduv::Result<size_t> Read(char* buf, size_t n) override { return encoder_.Read(buf, n); }

   private:
    uint64_t size_;
    eventtypes::Encoder encoder_;
  };
  class Body : public Serializable {
   public:
    explicit Body(const eventtypes::Events& events) : events_(events) {}
    ::rovuduv::Result<std::string> Bytes() const override { return events_.Bytes(); }
    ::rovuduv::Result<std::unique_ptr<BodyReader>> Reader() const override {
      // A small list goes out from memory in one piece.
      if (events_.body().size() <= kStreamedEvents) return Serializable::Reader();
      // Reached when the posted body, not its encoded form, exceeds 64 KiB; exactly 65536 bytes
      // still go out in one piece.
      return std::unique_ptr<BodyReader>(new Stream(events_));
    }

   private:
    // A reference, not a copy: the caller's list must stay alive and unchanged until SubmitEvents
    // returns.
    const eventtypes::Events& events_;
  };
  Body body(events);
  Reply reply = client_->MakeRequest("POST", cfg_.BaseURI + "/api/event", &body, processor());
  // Set before the outcome is checked, so that on a failure the caller can tell a refusal from no
  // reply.
  if (status != nullptr) *status = reply.response ? reply.response->StatusCode : 0;
  if (!reply.ok()) {
    if (reply.response) {
      return MakeError(fmt::format("cannot sumbit events: {} - {}", reply.response->Body,
                                   reply.status.message()));
    }
    return MakeError(fmt::format("cannot sumbit events: {}", reply.status.message()));
  }
  return Status::Ok();
}

Status Thalon::SubmitCveReport(std::string report) {
  CveRequest body;
  body.HostUUID = host_.HostID;
  body.Report = std::move(report);
  // This path has no /api prefix, unlike those of the other calls.
  Reply reply = client_->MakeRequest("POST", cfg_.BaseURI + "/cve/upload", &body, processor());
  if (!reply.ok()) {
    return MakeError(fmt::format("cannot submit CVE report: {}", reply.status.message()));
  }
  return Status::Ok();
}

Result<std::unique_ptr<Thalon>> NewThalon(std::shared_ptr<ResultQueue> worker,
                                          ThalonOptions options) {
  ROVUDUV_TRACE();
  settings::Config config;
  (void)config.Load();
  const settings::TlsFiles tls = settings::LoadTlsFiles();
  if (Status st = checkTlsFiles(tls); !st.ok()) {
    return MakeError(fmt::format("failed to create Thalon http client: {}", st.message()));
  }

  for (const std::string& entry : SplitAtCommas(options.ThalonURI)) {
    ClientConf conf;
    conf.BaseURI = entry;
    conf.Username = std::string(kPlaceholderCredential);
    conf.Password = std::string(kPlaceholderCredential);
    conf.InsecureSkipVerify = options.InsecureSkipVerify;
    conf.Timeout = kThalonTimeout;
    conf.Proxy = Proxy();
    conf.TLSCertFile = tls.CertFile;
    conf.TLSKeyFile = tls.KeyFile;
    conf.TLSCAFile = tls.CAFile;
    Result<std::unique_ptr<Client>> client = NewClient(conf);
    // Ends the whole search instead of moving on to the next entry.
    if (!client.ok()) {
      return MakeError(fmt::format("failed to create Thalon http client: {}", client.message()));
    }
    logging::Kestor().Info.Printf("trying to connect to thalon at {}\n", entry);
    Reply probe = (*client)->Get(conf.BaseURI);
    if (!probe.ok()) {
      logging::Kestor().Warning.Printf("cannot connect to thalon at {}: {}\n", entry,
                                       probe.status.message());
    }
    if (!probe.response) continue;
    // Any answer settles the search. For "a,b", b is tried only if a gives no response; if a
    // answers 503, the error is returned and b is never probed.
    if (probe.response->StatusCode != 200) {
      return MakeError(fmt::format("thalon endpoint found but could not connect, reason: {}",
                                   probe.response->Status));
    }
    logging::Kestor().Info.Printf("connected to thalon at {}\n", entry);
    // The constructor is private and open to this function as a friend, which std::make_unique is
    // not.
    std::unique_ptr<Thalon> thalon(new Thalon());
    thalon->client_ = std::move(client.value());
    thalon->cfg_ = std::move(conf);
    // Moving out of options and worker inside the loop is sound only because this pass returns.
    thalon->host_ = std::move(options.Info);
    thalon->worker_ = std::move(worker);
    thalon->decommission_ = std::move(options.Decommission);
    // Only the pointer is kept, so a clock passed in must outlive the Thalon.
    thalon->clock_ = options.clock != nullptr ? options.clock : &RealClock();
    return thalon;
  }
  return MakeError("could not find a working endpoint for a thalon");
}

}  // namespace rovuduv::control
