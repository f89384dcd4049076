/*
 * Answers the calls of the agents. Admit judges a call by its head alone: method and path,
 * announced length, token and certificate names. Handle runs Admit, measures the body that really
 * came, takes the host from the token and passes the call to one private method per path. Those
 * methods read the body through ParseBounded and check its fields before they hand anything to the
 * store to keep, so a body answered 400 is not stored in part. The store and the signing key are
 * held by reference and must outlive the object.
 */
#include "api/agent_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "api/bounded_json.hpp"
#include "api/token.hpp"
#include "base/encoding.hpp"
#include "control/records.hpp"
#include "keys/signed_reply.hpp"
#include "log.hpp"

namespace thalonlite::api {
namespace {

using thalonlite::json::Value;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// Largest bodies per call: a job result carries the tool's log, a CVE report a whole file.
constexpr size_t kMaxPing = 16 * kMiB;
constexpr size_t kMaxDeviceInfo = 1 * kMiB;
constexpr size_t kMaxEvents = 4 * kMiB;
constexpr size_t kMaxCve = 32 * kMiB;

Reply Text(int status, std::string body) { return Reply{status, std::move(body), "text/plain"}; }

Reply BadRequest(std::string_view what, std::string_view why) {
  return Text(400, fmt::format("{}: {}", what, why));
}

// The detail goes to the log only; the agent gets a fixed text whatever went wrong in the store.
Reply StoreFailure(std::string_view what, const std::string& why) {
  LogLine(fmt::format("store error ({}): {}", what, why));
  return Text(500, "store error");
}

Reply TooLarge(size_t limit) { return Text(413, fmt::format("body larger than {} bytes", limit)); }

// The largest body of a call, or 0 for a call that does not exist.
size_t BodyLimit(const std::string& method, const std::string& path) {
  if (method == "PUT" && path == "/api/ping") return kMaxPing;
  if (method == "PUT" && path == "/api/device/info") return kMaxDeviceInfo;
  if (method == "POST" && path == "/api/event") return kMaxEvents;
  if (method == "POST" && path == "/cve/upload") return kMaxCve;
  // Zero can stand for "no such call" because every real limit is above it; Admit turns it into
  // 404 before it compares any length.
  return 0;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values that a
// plain char may hold for bytes from 0x80 up.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number member as a double: absent or null leaves `out` unchanged.
rovuduv::Status ReadNumber(const Value& object, std::string_view name, double& out) {
  const Value* v = thalonlite::json::Member(object, name);
  if (v == nullptr) return rovuduv::Status::Ok();
  // Integers and fractions both pass, so 16 and 16.5 are read while "16" in quotes is refused.
  // Integers beyond 2^53 may be rounded in the double.
  if (!v->is_number()) return rovuduv::MakeError(fmt::format("\"{}\" is not a number", name));
  out = v->get<double>();
  return rovuduv::Status::Ok();
}

}  // namespace

// The clock is called while requests are answered, so with concurrent calls it runs on several
// threads at once.
AgentApi::AgentApi(store::Store& store, const rovuduv::openpgp::SigningKey& key, ApiOptions options,
                   Clock clock)
    : store_(store), key_(key), options_(options), clock_(std::move(clock)) {}

// The checks run from cheap to costly: the path and announced length need no token, and the store
// is asked last. So 404 and 413 also go to callers without a token. A decommissioned host passes
// here, because it has to reach its ping and be told 410 instead of 401.
std::optional<Reply> AgentApi::Admit(const Request& request) {
  if (request.method == "GET" && request.path == "/") return std::nullopt;
  const size_t limit = BodyLimit(request.method, request.path);
  if (limit == 0) return Text(404, "not found");
  // A body of exactly the limit passes. A call that announces no length passes too, and Handle
  // measures its body later.
  if (request.content_length && *request.content_length > limit) return TooLarge(limit);

  // The reason is written to the log only; the caller gets the same text whichever check failed.
  auto refuse = [&](const std::string& why) {
    LogLine(fmt::format("401 {} {} from {}: {}", request.method, request.path,
                        request.remote_address, why));
    return Text(401, "unauthorized");
  };
  auto token = DecodeToken(request.authorization);
  if (!token.ok()) return refuse(fmt::format("token does not decode ({})", token.message()));
  // Any whole number of seconds decodes: one too far off for 64-bit milliseconds is as far
  // off as can be, and the seconds in the log line stop at the 64-bit ends.
  const int64_t now = clock_();
  int64_t skew_ms = 0;
  // The || stops at the first overflow, so the subtraction works only on a valid product. With now
  // at 1700000000000, a token of 1700000300 gives a skew of 300000 ms, which is just the default
  // limit and passes; 1700000301 gives 301000 and is refused.
  const bool beyond = __builtin_mul_overflow(token->unix_seconds, int64_t{1000}, &skew_ms) ||
                      __builtin_sub_overflow(skew_ms, now, &skew_ms);
  if (beyond || skew_ms > options_.max_token_skew_ms || skew_ms < -options_.max_token_skew_ms) {
    int64_t skew_s = 0;
    // On overflow the builtin leaves a wrapped value, so it is replaced by the end on the token's
    // side: INT64_MIN seconds against a positive clock is logged as INT64_MIN.
    if (__builtin_sub_overflow(token->unix_seconds, now / 1000, &skew_s)) {
      skew_s = token->unix_seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    return refuse(fmt::format("token time is {} seconds off (host {})", skew_s, token->host_uuid));
  }
  if (options_.require_certificate) {
    // The certificate's names are lower case, so the token's UUID is lowered for this comparison
    // only; the store is asked with the spelling of the token. An empty list matches nothing, so a
    // connection without a named host is refused.
    const auto& names = request.certificate_hosts;
    if (std::find(names.begin(), names.end(), Lower(token->host_uuid)) == names.end()) {
      return refuse(fmt::format("client certificate does not name host {}", token->host_uuid));
    }
  }
  auto state = store_.StateOf(token->host_uuid);
  // A failing store gives 500 and not 401, so that an agent can tell a server fault from a
  // rejected token.
  if (!state.ok()) return StoreFailure("host lookup", state.message());
  if (*state == store::HostState::Unknown) {
    return refuse(fmt::format("unknown host {}", token->host_uuid));
  }
  return std::nullopt;
}

Reply AgentApi::Handle(const Request& request) {
  if (request.method == "GET" && request.path == "/") return Text(200, "thalon-lite");
  if (std::optional<Reply> refused = Admit(request)) return std::move(*refused);
  // The announced length may be absent or differ from what arrived, so the body itself is measured
  // as well.
  if (request.body.size() > BodyLimit(request.method, request.path)) {
    return TooLarge(BodyLimit(request.method, request.path));
  }
  // Admit read the token and found the host.
  const std::string host = DecodeToken(request.authorization)->host_uuid;
  // Admit reports refusals only, so the state is read again. A host removed in between is answered
  // 401 here, and the value found now decides on the 410 below.
  auto state = store_.StateOf(host);
  if (!state.ok()) return StoreFailure("host lookup", state.message());
  if (*state == store::HostState::Unknown) return Text(401, "unauthorized");
  // These two calls come before the decommissioned check: ping gives its own 410 from the store's
  // outcome, and device information is still taken from such a host.
  if (request.path == "/api/ping") return ping(host, request);
  if (request.path == "/api/device/info") return deviceInfo(host, request);
  // Events and reports of a host that was let go are refused; its agent learns why at its
  // next ping and stops.
  if (*state == store::HostState::Decommissioned) return Text(410, "DECOMMISSIONED");
  if (request.path == "/api/event") return events(host, request);
  // Only /cve/upload is left: BodyLimit knows four paths and the other three have returned.
  return cveUpload(host, request);
}

// One ping can both deliver the result of an earlier job and fetch the next one. An empty body, or
// a "result" that is absent or null, is a plain ping.
Reply AgentApi::ping(const std::string& host, const Request& request) {
  std::optional<rovuduv::jobs::JobResult> result;
  if (!request.body.empty()) {
    auto doc = ParseBounded(request.body);
    if (!doc.ok()) return BadRequest("cannot read ping request", doc.message());
    if (!doc->is_object()) return BadRequest("cannot read ping request", "not a JSON object");
    if (const Value* r = thalonlite::json::Member(*doc, "result")) {
      if (!r->is_object()) return BadRequest("cannot read ping request", "result is not an object");
      // ParseJobResult takes text, so the member is written out again after the whole body has
      // passed the limits of ParseBounded.
      auto parsed = rovuduv::jobs::ParseJobResult(r->dump());
      if (!parsed.ok()) return BadRequest("cannot read job result", parsed.message());
      result = std::move(*parsed);
    }
  }
  auto outcome =
      store_.Ping(host, request.remote_address, result, clock_(), options_.resend_after_ms);
  if (!outcome.ok()) return StoreFailure("ping", outcome.message());
  if (outcome->decommissioned) {
    LogLine(fmt::format("410 ping of decommissioned host {}", host));
    return Text(410, "DECOMMISSIONED");
  }
  // A result the store did not record is no error for the agent: it is logged, and the ping goes
  // on to a normal signed reply.
  if (result) {
    if (outcome->result_recorded) {
      LogLine(fmt::format("result of job {} from host {}: {}", result->JobId, host,
                          result->Success ? "success" : "failure"));
    } else {
      LogLine(fmt::format("result of job {} from host {} ignored: already recorded or not its job",
                          result->JobId, host));
    }
  }
  rovuduv::control::PingResponseEnvelope envelope;
  // The interval is sent in nanoseconds: 60 seconds become 60000000000. The product outgrows a
  // signed 32-bit integer from 3 seconds up.
  envelope.Interval = outcome->interval_seconds * 1'000'000'000;
  if (outcome->job) {
    envelope.Command = *outcome->job;
    LogLine(fmt::format("job {} ({} {}) sent to host {}", envelope.Command.JobId,
                        envelope.Command.Package, envelope.Command.Function, host));
  }
  // If signing fails, a job picked for this ping does not reach the agent; it is due again once
  // resend_after_ms has passed.
  auto body = keys::SignedPingReply(key_, envelope);
  if (!body.ok()) {
    LogLine(fmt::format("cannot sign ping reply: {}", body.message()));
    return Text(500, "cannot sign reply");
  }
  return Reply{200, std::move(*body), "application/json"};
}

Reply AgentApi::deviceInfo(const std::string& host, const Request& request) {
  auto doc = ParseBounded(request.body);
  if (!doc.ok()) return BadRequest("cannot read device info", doc.message());
  if (!doc->is_object()) return BadRequest("cannot read device info", "not a JSON object");
  store::DeviceFacts f;
  // Each pair ties a member name to the field it fills. Only the first spells out std::pair, which
  // fixes the element type for the rest. A name missing from the body leaves its field at the
  // default.
  for (auto [name, field] : {std::pair{"hostname", &f.hostname},
                             {"local_ip", &f.local_ip},
                             {"os", &f.os},
                             {"platform", &f.platform},
                             {"platform_version", &f.platform_version},
                             {"kernel_version", &f.kernel_version}}) {
    if (auto st = thalonlite::json::ReadString(*doc, name, *field); !st.ok()) {
      return BadRequest("cannot read device info", st.message());
    }
  }
  if (auto st = thalonlite::json::ReadInt64(*doc, "cpus", f.cpus); !st.ok()) {
    return BadRequest("cannot read device info", st.message());
  }
  if (auto st = ReadNumber(*doc, "total_memory", f.total_memory); !st.ok()) {
    return BadRequest("cannot read device info", st.message());
  }
  // The raw body goes along with the picked facts, so members that are not read here reach the
  // store too.
  if (auto st = store_.SaveDeviceReport(host, f, request.body, clock_()); !st.ok()) {
    return StoreFailure("device info", st.message());
  }
  LogLine(fmt::format("device info of host {} ({}) stored", host, f.hostname));
  return Text(200, "");
}

// The whole list is built before the store is called, so one bad event refuses the batch. A null
// body counts as an empty list and is answered 200.
Reply AgentApi::events(const std::string& host, const Request& request) {
  auto doc = ParseBounded(request.body);
  if (!doc.ok()) return BadRequest("cannot read events", doc.message());
  if (!doc->is_array() && !doc->is_null()) return BadRequest("cannot read events", "not an array");
  std::vector<store::NewEvent> list;
  if (doc->is_array()) {
    for (const Value& e : *doc) {
      if (!e.is_object()) return BadRequest("cannot read events", "an event is not an object");
      store::NewEvent ev;
      for (auto [name, field] :
           {std::pair{"type", &ev.type}, {"source", &ev.source}, {"reference", &ev.reference}}) {
        if (auto st = thalonlite::json::ReadString(e, name, *field); !st.ok()) {
          return BadRequest("cannot read events", st.message());
        }
      }
      if (auto st = thalonlite::json::ReadInt64(e, "created", ev.created); !st.ok()) {
        return BadRequest("cannot read events", st.message());
      }
      // Compact output with non-ASCII text kept as it is; the replace handler puts U+FFFD for
      // invalid UTF-8 where dump would otherwise throw.
      ev.body = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      list.push_back(std::move(ev));
    }
  }
  if (auto st = store_.AddEvents(host, list, clock_()); !st.ok()) {
    return StoreFailure("events", st.message());
  }
  LogLine(fmt::format("{} event(s) from host {} stored", list.size(), host));
  return Text(200, "");
}

Reply AgentApi::cveUpload(const std::string& host, const Request& request) {
  auto doc = ParseBounded(request.body);
  if (!doc.ok()) return BadRequest("cannot read CVE report", doc.message());
  if (!doc->is_object()) return BadRequest("cannot read CVE report", "not a JSON object");
  std::string uuid, encoded;
  for (auto [name, field] : {std::pair{"host_uuid", &uuid}, {"report", &encoded}}) {
    if (auto st = thalonlite::json::ReadString(*doc, name, *field); !st.ok()) {
      return BadRequest("cannot read CVE report", st.message());
    }
  }
  // Compared byte for byte, letter case included. A missing host_uuid leaves `uuid` empty, which
  // cannot match, since DecodeToken refuses an empty host.
  if (uuid != host)
    return BadRequest("cannot read CVE report", "host_uuid is not the token's host");
  std::string report;
  // An absent, null or empty report skips the decoding and is stored as an empty one.
  if (!encoded.empty()) {
    auto bytes = rovuduv::Base64Decode(encoded);
    if (!bytes.ok()) return BadRequest("cannot read CVE report", "report is not Base64");
    report = std::move(*bytes);
  }
  if (auto st = store_.AddCveReport(host, report, clock_()); !st.ok()) {
    return StoreFailure("CVE report", st.message());
  }
  LogLine(fmt::format("CVE report of {} bytes from host {} stored", report.size(), host));
  return Text(200, "");
}

}  // namespace thalonlite::api
