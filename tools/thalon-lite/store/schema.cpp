/*
 * Defines the store's tables and brings a database file up to them. Migrate reads the version
 * number that SQLite keeps in the file, refuses one above kSchemaVersion, and for 0 creates the
 * tables and records version 1 in one transaction. A file already at version 1 passes through
 * unwritten, so the call can be made at each opening.
 */
#include "store/schema.hpp"

#include <fmt/format.h>

namespace thalonlite::store {
namespace {

// Times are Unix milliseconds. Secrets live apart from their job and only until its result
// arrives: they are needed to sign the job and for nothing after.
constexpr const char* kVersion1 = R"(
CREATE TABLE hosts (
  uuid TEXT PRIMARY KEY,
  created INTEGER NOT NULL,
  last_ping INTEGER,
  last_address TEXT NOT NULL DEFAULT '',
  decommissioned INTEGER NOT NULL DEFAULT 0,
  device_report INTEGER REFERENCES device_reports(id)
);
CREATE TABLE device_reports (
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL REFERENCES hosts(uuid),
  received INTEGER NOT NULL,
  hostname TEXT NOT NULL,
  local_ip TEXT NOT NULL,
  os TEXT NOT NULL,
  platform TEXT NOT NULL,
  platform_version TEXT NOT NULL,
  kernel_version TEXT NOT NULL,
  cpus INTEGER NOT NULL,
  total_memory REAL NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host TEXT NOT NULL REFERENCES hosts(uuid),
  package TEXT NOT NULL,
  function TEXT NOT NULL,
  verbose INTEGER NOT NULL,
  runtime INTEGER NOT NULL,
  vars TEXT NOT NULL,
  secret_names TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'sent', 'done')),
  created INTEGER NOT NULL,
  sent INTEGER,
  send_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX jobs_by_host_state ON jobs(host, state, id);
CREATE TABLE job_secrets (
  job INTEGER NOT NULL REFERENCES jobs(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (job, position)
);
CREATE TABLE results (
  job INTEGER PRIMARY KEY REFERENCES jobs(id),
  received INTEGER NOT NULL,
  success INTEGER NOT NULL,
  log TEXT NOT NULL,
  err TEXT NOT NULL,
  time TEXT NOT NULL
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL REFERENCES hosts(uuid),
  received INTEGER NOT NULL,
  type TEXT NOT NULL,
  source TEXT NOT NULL,
  created INTEGER NOT NULL,
  reference TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE cve_reports (
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL REFERENCES hosts(uuid),
  received INTEGER NOT NULL,
  report BLOB NOT NULL
);
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)";

// SQLite reports 0 for a file whose version was never set, which Migrate takes to mean that the
// tables do not exist yet.
Result<int> UserVersion(Database& db) {
  auto st = db.Prepare("PRAGMA user_version");
  if (!st.ok()) return st.error();
  auto row = st->Step();
  if (!row.ok()) return row.error();
  return *row ? static_cast<int>(st->Int(0)) : 0;
}

}  // namespace

Status Migrate(Database& db) {
  auto version = UserVersion(db);
  if (!version.ok()) return version.error();
  // With kSchemaVersion at 1, a file at version 2 stops here, before anything is written.
  if (*version > kSchemaVersion) {
    return rovuduv::MakeError(fmt::format(
        "store schema version {} is newer than this program's ({})", *version, kSchemaVersion));
  }
  if (*version == 0) {
    // An early return below rolls everything back. Otherwise a file could keep some tables while
    // still at version 0, and the next run would fail on CREATE TABLE.
    Transaction tx(db);
    if (Status st = tx.Begin(); !st.ok()) return st;
    if (Status st = db.Exec(kVersion1); !st.ok()) return st;
    if (Status st = db.Exec(fmt::format("PRAGMA user_version={}", 1)); !st.ok()) return st;
    if (Status st = tx.Commit(); !st.ok()) return st;
  }
  // Later versions add their steps here, each from the version before it.
  return Status::Ok();
}

}  // namespace thalonlite::store
