/*
 * Answers operator requests inside the running server: Handle parses one JSON text, picks a branch
 * by its "op" member, calls the store and returns the reply as text. The member readers check the
 * request's fields and throw BadRequest, which Handle turns into a failure starting with "bad
 * request: ". Store failures are passed on without that prefix, and the command client chooses its
 * exit status by the difference. JobJson and HostJson fix the member names that the table
 * functions look up. The current time and new host UUIDs come from functions given to the
 * constructor.
 */
#include "admin/service.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/bounded_json.hpp"
#include "log.hpp"

namespace thalonlite::admin {
namespace {

using json = nlohmann::ordered_json;

// Thrown while a request is being read and caught in Handle. The text leaves out the "bad request:
// " prefix, because the catch block adds it.
struct BadRequest {
  std::string text;
};

// Stored text such as job logs may hold invalid UTF-8. The replace handler substitutes those
// bytes, where the default handler would throw and lose the whole reply.
std::string Reply(const json& data) {
  return json{{"ok", true}, {"data", data}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Failure(const std::string& text) {
  return json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Needs TimeText to give UTC text with its separator at index 10, right after a ten-character date
// such as 2024-05-01.
std::string IsoTime(int64_t unix_ms) {
  std::string t = TimeText(unix_ms);
  t[10] = 'T';
  return t + "Z";
}

// A time that is not set becomes null, which the tables show as "-".
json OptTime(const std::optional<int64_t>& t) { return t ? json(IsoTime(*t)) : json(nullptr); }

// Null counts as missing, but an empty string counts as present even when `required` is set. A
// caller that needs some text must test for it, as job_add does.
std::string StringMember(const thalonlite::json::Value& req, const char* name, bool required) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) {
    if (required) throw BadRequest{fmt::format("missing \"{}\"", name)};
    return {};
  }
  if (!it->is_string()) throw BadRequest{fmt::format("\"{}\" is not a string", name)};
  return it->get<std::string>();
}

bool BoolMember(const thalonlite::json::Value& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return false;
  // Values such as 1 or "true" are refused rather than converted.
  if (!it->is_boolean()) throw BadRequest{fmt::format("\"{}\" is not true or false", name)};
  return it->get<bool>();
}

// Expects a list of two-element lists, such as [["A","1"],["B","x=y"]]. Order and repeated names
// are kept in the result.
store::NameValues PairsMember(const thalonlite::json::Value& req, const char* name) {
  store::NameValues out;
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return out;
  if (!it->is_array()) throw BadRequest{fmt::format("\"{}\" is not a list", name)};
  for (const auto& p : *it) {
    // The order of these tests matters: the size must be known to be 2 before p[0] and p[1] are
    // read.
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) {
      throw BadRequest{fmt::format("\"{}\" holds something other than name/value pairs", name)};
    }
    std::string n = p[0].get<std::string>();
    // A name with "=" could not be told from its value once written as NAME=value. The value
    // itself may hold "=".
    if (n.empty() || n.find('=') != std::string::npos) {
      throw BadRequest{fmt::format("bad name \"{}\" in \"{}\"", n, name)};
    }
    out.emplace_back(std::move(n), p[1].get<std::string>());
  }
  return out;
}

json JobJson(const store::JobRow& j) {
  json vars = json::object();
  // Assigning by name means that a repeated variable shows only its last value.
  for (const auto& [n, v] : j.vars) vars[n] = v;
  json out = {{"id", j.id},
              {"host", j.host},
              {"package", j.package},
              {"function", j.function},
              {"verbose", j.verbose},
              {"runtime", j.runtime},
              {"vars", vars},
              {"secrets", j.secret_names},
              {"state", j.state},
              {"created", IsoTime(j.created)},
              {"sent", OptTime(j.sent)},
              {"send_count", j.send_count},
              {"received", OptTime(j.received)}};
  // Until a result is received, success is null and time, log and err are left out, so a reader
  // must allow for their absence.
  if (j.received) {
    out["success"] = j.success;
    out["time"] = j.time;
    out["log"] = j.log;
    out["err"] = j.err;
  } else {
    out["success"] = nullptr;
  }
  return out;
}

json HostJson(const store::HostRow& h) {
  return {{"uuid", h.uuid},
          {"created", IsoTime(h.created)},
          {"last_ping", OptTime(h.last_ping)},
          {"last_address", h.last_address},
          {"decommissioned", h.decommissioned},
          {"device_updated", OptTime(h.device_received)},
          {"hostname", h.device.hostname},
          {"local_ip", h.device.local_ip},
          {"os", h.device.os},
          {"platform", h.device.platform},
          {"platform_version", h.device.platform_version},
          {"kernel_version", h.device.kernel_version},
          {"cpus", h.device.cpus},
          {"total_memory", h.device.total_memory}};
}

}  // namespace

AdminService::AdminService(store::Store& store, ServerFacts facts, Clock clock, UuidMaker uuid)
    : store_(store), facts_(std::move(facts)), clock_(std::move(clock)), uuid_(std::move(uuid)) {}

// Run before a list is filtered by host, so that a mistyped host gives an error instead of an
// empty list.
std::string AdminService::known_host(const std::string& host) {
  auto state = store_.StateOf(host);
  if (!state.ok()) return Failure(state.message());
  if (*state == store::HostState::Unknown) return Failure(fmt::format("unknown host {}", host));
  return {};
}

std::string AdminService::Handle(const std::string& text) {
  auto parsed = api::ParseBounded(text);
  if (!parsed.ok()) return Failure("bad request: " + parsed.message());
  const thalonlite::json::Value& req = *parsed;
  if (!req.is_object()) return Failure("bad request: not a JSON object");
  try {
    const std::string op = StringMember(req, "op", true);
    if (op == "job_add") {
      store::NewJob job;
      job.host = StringMember(req, "host", true);
      job.package = StringMember(req, "package", true);
      job.function = StringMember(req, "function", true);
      // StringMember lets empty strings through, so they are refused here, before the store is
      // called.
      if (job.package.empty() || job.function.empty()) {
        throw BadRequest{"package and function must not be empty"};
      }
      job.vars = PairsMember(req, "vars");
      job.secrets = PairsMember(req, "secrets");
      job.verbose = BoolMember(req, "verbose");
      job.runtime = BoolMember(req, "runtime");
      auto id = store_.AddJob(job, clock_());
      if (!id.ok()) return Failure(id.message());
      // The log line names the job, its package, function and host, but leaves out the variables
      // and secrets.
      LogLine(fmt::format("job {} ({} {}) queued for host {}", *id, job.package, job.function,
                          job.host));
      return Reply({{"id", *id}});
    }
    if (op == "jobs") {
      // An omitted or empty host skips the enrolment check and reaches the store as an empty
      // string; events and cves treat it the same way.
      const std::string host = StringMember(req, "host", false);
      if (!host.empty()) {
        if (auto known = known_host(host); !known.empty()) return known;
      }
      auto rows = store_.Jobs(host);
      if (!rows.ok()) return Failure(rows.message());
      json out = json::array();
      for (const auto& j : *rows) out.push_back(JobJson(j));
      return Reply(out);
    }
    if (op == "hosts") {
      auto rows = store_.Hosts();
      if (!rows.ok()) return Failure(rows.message());
      json out = json::array();
      for (const auto& h : *rows) out.push_back(HostJson(h));
      return Reply(out);
    }
    if (op == "events") {
      const std::string host = StringMember(req, "host", false);
      if (!host.empty()) {
        if (auto known = known_host(host); !known.empty()) return known;
      }
      auto rows = store_.Events(host);
      if (!rows.ok()) return Failure(rows.message());
      json out = json::array();
      for (const auto& e : *rows) {
        // The stored body is text; parsing it makes it a nested object in the reply, which
        // EventsTable searches for its info member.
        out.push_back({{"id", e.id},
                       {"host", e.host},
                       {"received", IsoTime(e.received)},
                       {"type", e.event.type},
                       {"source", e.event.source},
                       {"created", e.event.created},
                       {"reference", e.event.reference},
                       {"event", json::parse(e.event.body, nullptr, false)}});
      }
      return Reply(out);
    }
    if (op == "cves") {
      const std::string host = StringMember(req, "host", false);
      if (!host.empty()) {
        if (auto known = known_host(host); !known.empty()) return known;
      }
      auto rows = store_.CveReports(host);
      if (!rows.ok()) return Failure(rows.message());
      json out = json::array();
      for (const auto& c : *rows) {
        out.push_back({{"id", c.id},
                       {"host", c.host},
                       {"received", IsoTime(c.received)},
                       {"size", c.report.size()},
                       {"report", c.report}});
      }
      return Reply(out);
    }
    if (op == "decommission") {
      const std::string host = StringMember(req, "host", true);
      // The log line comes after the store call, so a refused change is not logged as done.
      if (rovuduv::Status st = store_.Decommission(host); !st.ok()) return Failure(st.message());
      LogLine(fmt::format("host {} decommissioned", host));
      return Reply({{"host", host}});
    }
    if (op == "host_remove") {
      const std::string host = StringMember(req, "host", true);
      if (rovuduv::Status st = store_.RemoveHost(host); !st.ok()) return Failure(st.message());
      LogLine(fmt::format("host {} removed", host));
      return Reply({{"host", host}});
    }
    if (op == "interval") {
      auto it = req.find("seconds");
      // The tests run left to right, so the value is read as an integer only once it is known to
      // be one. 1 and 86400 are accepted; 0 and 86401 are refused.
      if (it == req.end() || !it->is_number_integer() || it->get<int64_t>() < 1 ||
          it->get<int64_t>() > 86400) {
        throw BadRequest{"\"seconds\" must be a whole number from 1 to 86400"};
      }
      if (rovuduv::Status st = store_.SetInterval(it->get<int64_t>()); !st.ok())
        return Failure(st.message());
      LogLine(fmt::format("ping interval set to {} seconds", it->get<int64_t>()));
      return Reply({{"seconds", it->get<int64_t>()}});
    }
    if (op == "enroll") {
      std::string uri = StringMember(req, "uri", false);
      // This check comes before a UUID is made and the host is added, so a refused enrolment
      // leaves nothing in the store.
      if (uri.empty() && facts_.wildcard_address) {
        throw BadRequest{fmt::format(
            "the server listens on every address ({}), which tells an agent nothing: give --uri "
            "with the address agents reach it at",
            facts_.base_uri)};
      }
      if (uri.empty()) uri = facts_.base_uri;
      const std::string uuid = uuid_();
      // The host is stored before the reply is built, so it stays enrolled even if the client
      // never gets the answer.
      if (rovuduv::Status st = store_.AddHost(uuid, clock_()); !st.ok())
        return Failure(st.message());
      LogLine(fmt::format("host {} enrolled", uuid));
      // Enroll reads exactly these three names to build the identity file, so both sides must
      // change together.
      return Reply({{"host_uuid", uuid}, {"thalon_uri", uri}, {"verify_key", facts_.public_key}});
    }
    // The branches above all return, so only an unmatched "op" gets here.
    return Failure(fmt::format("bad request: unknown operation \"{}\"", op));
  } catch (const BadRequest& e) {
    return Failure("bad request: " + e.text);
  } catch (const json::exception& e) {
    // JSON library errors raised while a request is handled become a failure reply too, instead of
    // leaving Handle as exceptions.
    return Failure(std::string("bad request: ") + e.what());
  }
}

std::string RandomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = 0;
  }
  // The high half of byte 6 becomes 4, the version digit that opens the third group: 0xab turns
  // into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so the fourth group starts with 8, 9, a or b: 0xff turns
  // into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace thalonlite::admin
