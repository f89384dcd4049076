/*
 * Keeps hosts, jobs, results, events, reports and settings in one SQLite file. On an open Store,
 * the capitalised methods hold mu_ for their whole run, while stateOf, interval and scrub expect
 * it to be held already. Changes made of several statements run in a Transaction, so an early
 * return undoes them. AddJob queues a job, and Ping hands it out, records its result and marks it
 * done. Job secrets are deleted with the first result or when the host is retired, and scrub then
 * clears the write-ahead log after the commit.
 */
#include "store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "store/schema.hpp"

namespace thalonlite::store {
namespace {

using rovuduv::MakeError;
using rovuduv::jobs::CmdInfo;

constexpr char kIntervalSetting[] = "interval_seconds";

// Name/value lists are kept as a JSON array of pairs.
std::string PairsText(const NameValues& pairs) {
  // The pairs {a, 1} and {b, 2} become [["a","1"],["b","2"]]. Unlike a JSON object, this keeps the
  // order and repeated names; an empty list becomes [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [n, v] : pairs) out.push_back({n, v});
  return out.dump();
}

NameValues PairsFromText(const std::string& text) {
  NameValues out;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array
  // and so gives an empty list. Entries of the wrong shape are skipped: [["a","1"],["b"]] gives
  // just the first pair.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& p : j) {
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) {
      out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  }
  return out;
}

// Keeps the names without the values. The list is stored in the job's own row, so Jobs can still
// show which secrets a job had after their values are deleted.
std::string NamesText(const NameValues& pairs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : pairs) out.push_back(p.first);
  return out.dump();
}

std::vector<std::string> NamesFromText(const std::string& text) {
  std::vector<std::string> out;
  // Tolerates bad text as PairsFromText does: no array gives an empty list, and entries that are
  // not strings are skipped.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& n : j) {
    if (n.is_string()) out.push_back(n.get<std::string>());
  }
  return out;
}

std::optional<int64_t> OptInt(const Statement& st, int column) {
  // SQLite reads NULL as the integer 0, so without this test "never" would look like time 0.
  if (st.IsNull(column)) return std::nullopt;
  return st.Int(column);
}

// Runs `sql` with the host as its only parameter when one is given.
Result<Statement> PrepareForHost(Database& db, const std::string& sql_all,
                                 const std::string& sql_host, const std::string& host) {
  // An empty host selects the query over all hosts, which has no parameter to bind. The statement
  // comes back prepared but not yet stepped; the caller reads the rows.
  auto st = db.Prepare(host.empty() ? sql_all : sql_host);
  if (!st.ok()) return st.error();
  if (!host.empty()) st->Bind(1, host);
  return st;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, int busy_timeout_ms) {
  auto db = Database::Open(path, busy_timeout_ms);
  if (!db.ok()) return MakeError(fmt::format("cannot open store {}: {}", path, db.message()));
  // The Store is built only after the schema is in place. On failure the connection closes when
  // `db` goes out of scope.
  if (Status st = Migrate(*db); !st.ok()) {
    return MakeError(fmt::format("cannot open store {}: {}", path, st.message()));
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

// The caller must hold mu_. A missing row is reported as Unknown, not as an error. Callers that go
// on to write call this inside their transaction, so another connection cannot change the state
// between the check and the write.
Result<HostState> Store::stateOf(const std::string& uuid) {
  auto st = db_.Prepare("SELECT decommissioned FROM hosts WHERE uuid = ?");
  if (!st.ok()) return st.error();
  st->Bind(1, uuid);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return HostState::Unknown;
  return st->Int(0) != 0 ? HostState::Decommissioned : HostState::Active;
}

// Call it with mu_ held and after the commit, since a checkpoint cannot run inside this
// connection's own open transaction. Its result is dropped because the deletion is already
// committed by then.
void Store::scrub() {
  // Deleted secrets are overwritten in the main file (secure_delete), but the write-ahead
  // log still holds the pages that had them until it is checkpointed and truncated. A reader
  // that holds it open makes this a no-op until a later call.
  (void)db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<HostState> Store::StateOf(const std::string& uuid) {
  std::lock_guard lock(mu_);
  return stateOf(uuid);
}

Status Store::AddHost(const std::string& uuid, int64_t now) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("INSERT INTO hosts (uuid, created) VALUES (?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, uuid).Bind(2, now);
  // The uuid is the primary key, so adding a host twice fails here. That includes a decommissioned
  // host, whose row stays until RemoveHost deletes it.
  if (Status s = st->Run(); !s.ok()) {
    return MakeError(fmt::format("cannot add host {}: {}", uuid, s.message()));
  }
  return Status::Ok();
}

// Adds a report and points the host at it in one transaction. The report goes in first because
// hosts.device_report refers to its id. Earlier reports stay in the table, but Hosts shows the one
// pointed at. For an unknown host the foreign key makes the insert fail.
Status Store::SaveDeviceReport(const std::string& host, const DeviceFacts& f,
                               const std::string& body, int64_t now) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s;
  auto st = db_.Prepare(
      "INSERT INTO device_reports (host, received, hostname, local_ip, os, platform, "
      "platform_version, kernel_version, cpus, total_memory, body) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, host).Bind(2, now).Bind(3, f.hostname).Bind(4, f.local_ip).Bind(5, f.os);
  st->Bind(6, f.platform).Bind(7, f.platform_version).Bind(8, f.kernel_version);
  st->Bind(9, f.cpus).Bind(10, f.total_memory).Bind(11, body);
  if (Status s = st->Run(); !s.ok()) return s;
  auto up = db_.Prepare("UPDATE hosts SET device_report = ? WHERE uuid = ?");
  if (!up.ok()) return up.error();
  // Holding mu_ keeps another insert on this connection from changing the last id before it is
  // read here.
  up->Bind(1, db_.LastInsertId()).Bind(2, host);
  if (Status s = up->Run(); !s.ok()) return s;
  return tx.Commit();
}

// The caller must hold mu_; Ping uses this form because it already does. A missing setting gives
// the default.
Result<int64_t> Store::interval() {
  auto st = db_.Prepare("SELECT value FROM settings WHERE name = ?");
  if (!st.ok()) return st.error();
  st->Bind(1, std::string_view(kIntervalSetting));
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return kDefaultIntervalSeconds;
  try {
    // std::stoll throws for text that does not start with a number and for values out of range,
    // and both fall back to the default. It stops at the first character that is not a digit, so
    // "90x" reads as 90.
    return static_cast<int64_t>(std::stoll(st->Text(0)));
  } catch (const std::exception&) {
    return kDefaultIntervalSeconds;
  }
}

Result<int64_t> Store::Interval() {
  std::lock_guard lock(mu_);
  return interval();
}

Status Store::SetInterval(int64_t seconds) {
  std::lock_guard lock(mu_);
  // The setting name is the primary key, so the first call inserts the row and later calls
  // overwrite it. The number is stored as text, which interval parses back.
  auto st = db_.Prepare(
      "INSERT INTO settings (name, value) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  if (!st.ok()) return st.error();
  st->Bind(1, std::string_view(kIntervalSetting)).Bind(2, std::to_string(seconds));
  return st->Run();
}

// Handles one ping in a single transaction: it checks the host, notes the contact, records a
// result if one came, picks the next job and reads the interval. If any step fails, all of it is
// rolled back, so the agent can send the same ping again without a half-recorded result.
Result<PingOutcome> Store::Ping(const std::string& host, const std::string& address,
                                const std::optional<rovuduv::jobs::JobResult>& result, int64_t now,
                                int64_t resend_after_ms) {
  std::lock_guard lock(mu_);
  PingOutcome out;
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s.error();
  auto state = stateOf(host);
  if (!state.ok()) return state.error();
  // Nothing has been written yet, so leaving without a commit loses nothing.
  if (*state == HostState::Unknown) return out;
  out.known = true;
  out.decommissioned = *state == HostState::Decommissioned;
  {
    // The inner blocks in this method also finalise their statements early. A SELECT left part-way
    // through its rows would keep a read open past the commit and stop scrub from checkpointing.
    auto st = db_.Prepare("UPDATE hosts SET last_ping = ?, last_address = ? WHERE uuid = ?");
    if (!st.ok()) return st.error();
    st->Bind(1, now).Bind(2, address).Bind(3, host);
    if (Status s = st->Run(); !s.ok()) return s.error();
  }
  // A decommissioned host gets its contact time and address saved and nothing more: a result it
  // sends is not stored, no job is handed out, and the interval is not looked up.
  if (out.decommissioned) {
    if (Status s = tx.Commit(); !s.ok()) return s.error();
    return out;
  }

  // A result is stored once: the agent sends it again until a ping carrying it succeeds.
  if (result) {
    // The host condition keeps one host from finishing another's job. A result sent again finds
    // the existing row and is passed over, where a second insert would break the primary key and
    // fail the whole ping.
    auto st = db_.Prepare(
        "SELECT 1 FROM jobs WHERE id = ? AND host = ? "
        "AND NOT EXISTS (SELECT 1 FROM results WHERE job = jobs.id)");
    if (!st.ok()) return st.error();
    st->Bind(1, result->JobId).Bind(2, host);
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (*row) {
      auto ins = db_.Prepare(
          "INSERT INTO results (job, received, success, log, err, time) VALUES (?, ?, ?, ?, ?, ?)");
      if (!ins.ok()) return ins.error();
      // The explicit int64_t selects the integer overload; a plain int converts equally well to
      // int64_t and double, so the call would be ambiguous.
      ins->Bind(1, result->JobId).Bind(2, now).Bind(3, int64_t{result->Success ? 1 : 0});
      ins->Bind(4, result->Log).Bind(5, result->Err);
      ins->Bind(6, rovuduv::json::FormatTime(result->Time));
      if (Status s = ins->Run(); !s.ok()) return s.error();
      // Marking the job done before the selection below keeps this same ping from handing it out
      // again. The secrets go in the same transaction, so they are deleted exactly when the result
      // is kept.
      for (const char* sql : {"UPDATE jobs SET state = 'done' WHERE id = ?",
                              "DELETE FROM job_secrets WHERE job = ?"}) {
        auto up = db_.Prepare(sql);
        if (!up.ok()) return up.error();
        up->Bind(1, result->JobId);
        if (Status s = up->Run(); !s.ok()) return s.error();
      }
      out.result_recorded = true;
    }
  }

  {
    // Takes the lowest id that is either queued or was sent at least resend_after_ms ago without a
    // result. With now at 100000 and a delay of 30000, a job sent at 70000 is due again and one
    // sent at 70001 is not. An overdue old job goes before a newer queued one, while a recently
    // sent job does not hold back those behind it.
    auto st = db_.Prepare(
        "SELECT id, package, function, verbose, runtime, vars FROM jobs WHERE host = ? "
        "AND (state = 'queued' OR (state = 'sent' AND sent <= ?)) ORDER BY id LIMIT 1");
    if (!st.ok()) return st.error();
    st->Bind(1, host).Bind(2, now - resend_after_ms);
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (*row) {
      CmdInfo cmd;
      cmd.JobId = st->Int(0);
      cmd.Package = st->Text(1);
      cmd.Function = st->Text(2);
      cmd.Verbose = st->Int(3) != 0;
      cmd.Runtime = st->Int(4) != 0;
      rovuduv::jobs::Input input;
      for (auto& [n, v] : PairsFromText(st->Text(5))) {
        rovuduv::jobs::Var var;
        var.Name = n;
        var.Value = v;
        input.Var.push_back(std::move(var));
      }
      // Secrets stay stored until a result arrives, so a repeated send carries the same ones, in
      // the order AddJob received them.
      auto sec = db_.Prepare("SELECT name, value FROM job_secrets WHERE job = ? ORDER BY position");
      if (!sec.ok()) return sec.error();
      sec->Bind(1, cmd.JobId);
      for (;;) {
        auto r = sec->Step();
        if (!r.ok()) return r.error();
        if (!*r) break;
        rovuduv::jobs::Secret secret;
        secret.Name = sec->Text(0);
        secret.Value = sec->Text(1);
        input.Secret.push_back(std::move(secret));
      }
      // A job with neither variables nor secrets leaves cmd.Input unassigned.
      if (!input.Var.empty() || !input.Secret.empty()) cmd.Input = std::move(input);
      // The job is marked sent before the reply leaves the process. If the reply is lost, the job
      // becomes due again once resend_after_ms has passed, and send_count shows how often it was
      // handed out.
      auto up = db_.Prepare(
          "UPDATE jobs SET state = 'sent', sent = ?, send_count = send_count + 1 WHERE id = ?");
      if (!up.ok()) return up.error();
      up->Bind(1, now).Bind(2, cmd.JobId);
      if (Status s = up->Run(); !s.ok()) return s.error();
      out.job = std::move(cmd);
    }
  }
  auto iv = interval();
  if (!iv.ok()) return iv.error();
  out.interval_seconds = *iv;
  if (Status s = tx.Commit(); !s.ok()) return s.error();
  // Secrets are deleted in this method only along with a newly recorded result, so other pings
  // skip the checkpoint.
  if (out.result_recorded) scrub();
  return out;
}

// Queues a job and its secrets together and returns the job's id. The ids come from an
// AUTOINCREMENT column, so they are not reused after RemoveHost, and a late result cannot match a
// newer job.
Result<int64_t> Store::AddJob(const NewJob& job, int64_t now) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s.error();
  auto state = stateOf(job.host);
  if (!state.ok()) return state.error();
  if (*state == HostState::Unknown) return MakeError(fmt::format("unknown host {}", job.host));
  if (*state == HostState::Decommissioned) {
    return MakeError(fmt::format("host {} is decommissioned", job.host));
  }
  auto st = db_.Prepare(
      "INSERT INTO jobs (host, package, function, verbose, runtime, vars, secret_names, state, "
      "created) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, job.host).Bind(2, job.package).Bind(3, job.function);
  st->Bind(4, int64_t{job.verbose ? 1 : 0}).Bind(5, int64_t{job.runtime ? 1 : 0});
  st->Bind(6, PairsText(job.vars)).Bind(7, NamesText(job.secrets)).Bind(8, now);
  if (Status s = st->Run(); !s.ok()) return s.error();
  // Read before the secrets go in, because each of those inserts changes the connection's last id.
  const int64_t id = db_.LastInsertId();
  for (size_t i = 0; i < job.secrets.size(); ++i) {
    auto sec =
        db_.Prepare("INSERT INTO job_secrets (job, position, name, value) VALUES (?, ?, ?, ?)");
    if (!sec.ok()) return sec.error();
    // The position is part of the primary key: it keeps the given order and lets the same name
    // occur twice.
    sec->Bind(1, id).Bind(2, static_cast<int64_t>(i));
    sec->Bind(3, job.secrets[i].first).Bind(4, job.secrets[i].second);
    if (Status s = sec->Run(); !s.ok()) return s.error();
  }
  if (Status s = tx.Commit(); !s.ok()) return s.error();
  return id;
}

// Stores the whole batch or none of it: one failing event rolls back those before it. All events
// share the same received time, while `created` is each event's own. An unknown host fails on the
// foreign key, and an empty list succeeds without adding a row.
Status Store::AddEvents(const std::string& host, const std::vector<NewEvent>& events, int64_t now) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s;
  for (const auto& e : events) {
    auto st = db_.Prepare(
        "INSERT INTO events (host, received, type, source, created, reference, body) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st.ok()) return st.error();
    st->Bind(1, host).Bind(2, now).Bind(3, e.type).Bind(4, e.source).Bind(5, e.created);
    st->Bind(6, e.reference).Bind(7, e.body);
    if (Status s = st->Run(); !s.ok()) return s;
  }
  return tx.Commit();
}

// A single insert is atomic by itself, so no Transaction is needed. The report is bound as a blob
// and keeps its bytes as given; an unknown host fails on the foreign key.
Status Store::AddCveReport(const std::string& host, const std::string& report, int64_t now) {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("INSERT INTO cve_reports (host, received, report) VALUES (?, ?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, host).Bind(2, now).BindBlob(3, report);
  return st->Run();
}

// Retires a host but keeps its row, jobs, results and reports. Queued jobs keep their state, yet
// Ping returns before it would hand them out, and AddJob refuses new ones. Calling it again for
// the same host succeeds.
Status Store::Decommission(const std::string& host) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s;
  auto state = stateOf(host);
  if (!state.ok()) return state.error();
  if (*state == HostState::Unknown) return MakeError(fmt::format("unknown host {}", host));
  auto st = db_.Prepare("UPDATE hosts SET decommissioned = 1 WHERE uuid = ?");
  if (!st.ok()) return st.error();
  st->Bind(1, host);
  if (Status s = st->Run(); !s.ok()) return s;
  // Jobs that will never run keep no secrets.
  auto sec =
      db_.Prepare("DELETE FROM job_secrets WHERE job IN (SELECT id FROM jobs WHERE host = ?)");
  if (!sec.ok()) return sec.error();
  sec->Bind(1, host);
  if (Status s = sec->Run(); !s.ok()) return s;
  if (Status s = tx.Commit(); !s.ok()) return s;
  // Runs after the commit so that the log pages that held the deleted secrets can be truncated
  // away.
  scrub();
  return Status::Ok();
}

// Deletes a host and all rows that refer to it, or nothing if a step fails. Afterwards the uuid is
// unknown again and AddHost can add it afresh.
Status Store::RemoveHost(const std::string& host) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = tx.Begin(); !s.ok()) return s;
  auto state = stateOf(host);
  if (!state.ok()) return state.error();
  if (*state == HostState::Unknown) return MakeError(fmt::format("unknown host {}", host));
  // Children first: the host row is what the others refer to.
  for (const char* sql : {
           "DELETE FROM job_secrets WHERE job IN (SELECT id FROM jobs WHERE host = ?1)",
           "DELETE FROM results WHERE job IN (SELECT id FROM jobs WHERE host = ?1)",
           "DELETE FROM jobs WHERE host = ?1",
           "DELETE FROM events WHERE host = ?1",
           "DELETE FROM cve_reports WHERE host = ?1",
           "UPDATE hosts SET device_report = NULL WHERE uuid = ?1",
           "DELETE FROM device_reports WHERE host = ?1",
           "DELETE FROM hosts WHERE uuid = ?1",
       }) {
    // Foreign keys are checked as each statement ends, so the order of the list matters. hosts and
    // device_reports refer to each other, which is why device_report is set to NULL before the
    // reports go and the host row is deleted last.
    auto st = db_.Prepare(sql);
    if (!st.ok()) return st.error();
    st->Bind(1, host);
    if (Status s = st->Run(); !s.ok()) return s;
  }
  if (Status s = tx.Commit(); !s.ok()) return s;
  scrub();
  return Status::Ok();
}

// Lists hosts oldest first, with the uuid settling ties. The LEFT JOIN keeps hosts that have no
// report yet: device_received is then empty, and the device fields read as empty strings and
// zeros.
Result<std::vector<HostRow>> Store::Hosts() {
  std::lock_guard lock(mu_);
  auto st = db_.Prepare(
      "SELECT h.uuid, h.created, h.last_ping, h.last_address, h.decommissioned, d.received, "
      "d.hostname, d.local_ip, d.os, d.platform, d.platform_version, d.kernel_version, d.cpus, "
      "d.total_memory FROM hosts h LEFT JOIN device_reports d ON d.id = h.device_report "
      "ORDER BY h.created, h.uuid");
  if (!st.ok()) return st.error();
  std::vector<HostRow> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    HostRow h;
    h.uuid = st->Text(0);
    h.created = st->Int(1);
    h.last_ping = OptInt(*st, 2);
    h.last_address = st->Text(3);
    h.decommissioned = st->Int(4) != 0;
    h.device_received = OptInt(*st, 5);
    h.device.hostname = st->Text(6);
    h.device.local_ip = st->Text(7);
    h.device.os = st->Text(8);
    h.device.platform = st->Text(9);
    h.device.platform_version = st->Text(10);
    h.device.kernel_version = st->Text(11);
    h.device.cpus = st->Int(12);
    h.device.total_memory = st->Double(13);
    out.push_back(std::move(h));
  }
  return out;
}

// Lists one host's jobs, or everyone's when `host` is empty, in id order. A job has at most one
// result, because results.job is a primary key, so the join does not repeat jobs. An unknown host
// gives an empty list, not an error.
Result<std::vector<JobRow>> Store::Jobs(const std::string& host) {
  std::lock_guard lock(mu_);
  const std::string select =
      "SELECT j.id, j.host, j.package, j.function, j.verbose, j.runtime, j.vars, "
      "j.secret_names, j.state, j.created, j.sent, j.send_count, r.received, r.success, r.log, "
      "r.err, r.time FROM jobs j LEFT JOIN results r ON r.job = j.id ";
  auto st = PrepareForHost(db_, select + "ORDER BY j.id", select + "WHERE j.host = ? ORDER BY j.id",
                           host);
  if (!st.ok()) return st.error();
  std::vector<JobRow> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    JobRow j;
    j.id = st->Int(0);
    j.host = st->Text(1);
    j.package = st->Text(2);
    j.function = st->Text(3);
    j.verbose = st->Int(4) != 0;
    j.runtime = st->Int(5) != 0;
    j.vars = PairsFromText(st->Text(6));
    j.secret_names = NamesFromText(st->Text(7));
    j.state = st->Text(8);
    j.created = st->Int(9);
    j.sent = OptInt(*st, 10);
    j.send_count = st->Int(11);
    // Tells whether a result exists. Without one, `success` below reads as false and the texts as
    // empty, just as for a failed job that left no output.
    j.received = OptInt(*st, 12);
    j.success = st->Int(13) != 0;
    j.log = st->Text(14);
    j.err = st->Text(15);
    j.time = st->Text(16);
    out.push_back(std::move(j));
  }
  return out;
}

// Reads events in id order for one host, or for all when `host` is empty. An error part-way
// returns the error alone and drops the rows read so far.
Result<std::vector<EventRow>> Store::Events(const std::string& host) {
  std::lock_guard lock(mu_);
  const std::string select =
      "SELECT id, host, received, type, source, created, reference, body FROM events ";
  auto st =
      PrepareForHost(db_, select + "ORDER BY id", select + "WHERE host = ? ORDER BY id", host);
  if (!st.ok()) return st.error();
  std::vector<EventRow> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    EventRow e;
    e.id = st->Int(0);
    e.host = st->Text(1);
    e.received = st->Int(2);
    e.event.type = st->Text(3);
    e.event.source = st->Text(4);
    e.event.created = st->Int(5);
    e.event.reference = st->Text(6);
    e.event.body = st->Text(7);
    out.push_back(std::move(e));
  }
  return out;
}

// Works like Events for the stored reports, with the same meaning of an empty host.
Result<std::vector<CveRow>> Store::CveReports(const std::string& host) {
  std::lock_guard lock(mu_);
  const std::string select = "SELECT id, host, received, report FROM cve_reports ";
  auto st =
      PrepareForHost(db_, select + "ORDER BY id", select + "WHERE host = ? ORDER BY id", host);
  if (!st.ok()) return st.error();
  std::vector<CveRow> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    // Text returns the blob column's bytes unchanged, including any NUL bytes, so the report comes
    // back as AddCveReport bound it.
    out.push_back(CveRow{st->Int(0), st->Text(1), st->Int(2), st->Text(3)});
  }
  return out;
}

}  // namespace thalonlite::store
