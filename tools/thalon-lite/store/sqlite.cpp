/*
 * Wraps SQLite's connection and statement handles in move-only owners that release them on
 * destruction, and turns result codes into Result and Status. Database opens and configures the
 * connection and prepares statements; a Statement is bound first, then stepped, and its columns
 * are read while a row is ready. Transaction issues BEGIN and COMMIT through Database::Exec and
 * rolls back if it is destroyed while still open.
 */
#include "store/sqlite.hpp"

#include <fmt/format.h>

namespace thalonlite::store {

using rovuduv::MakeError;

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Finalises the statement held so far before taking over the other one, which is left null so that
// its destructor does nothing. The self-check keeps a self-move from finalising the handle it is
// about to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as std::to_string(seconds) may
// be passed. An empty std::string binds an empty text, but a view with a null data pointer binds
// NULL.
Statement& Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

// The message is read through the statement's own connection handle, so a Statement needs no
// reference to its Database.
Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return MakeError(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Status Statement::Run() {
  auto r = Step();
  if (!r.ok()) return r.error();
  return Status::Ok();
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

// Reading as a blob returns text and blob columns byte for byte, and the size is asked for after
// the pointer, as SQLite requires. NULL and empty values both give an empty string; IsNull tells
// them apart.
std::string Statement::Text(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<Database> Database::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands out a handle even
  // when opening fails, and that handle must be closed too.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return MakeError(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // The first statement reads the file: a file that is not a store fails here.
  auto mode = db.Prepare("PRAGMA journal_mode=WAL");
  if (!mode.ok()) return mode.error();
  auto row = mode->Step();
  if (!row.ok()) return row.error();
  if (!*row || mode->Text(0) != "wal") return MakeError("cannot switch to write-ahead logging");
  // Every committed write is on disk before the caller hears of it, and deleted rows (job
  // secrets) are overwritten rather than left in free pages.
  for (const char* pragma :
       {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON"}) {
    // Foreign key enforcement belongs to the connection, not the file, so it must be switched on
    // at each opening.
    if (Status st = db.Exec(pragma); !st.ok()) return st.error();
  }
  return db;
}

Database::~Database() {
  // The v2 close waits for statements that are not yet finalised, so a Statement may outlive its
  // Database.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// Runs several statements separated by semicolons, as the schema needs. Outside a transaction,
// those before a failing one stay in effect.
Status Database::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : ErrorText();
    sqlite3_free(err);
    return MakeError(text);
  }
  return Status::Ok();
}

// Compiles the first statement in `sql` and ignores the rest; the text needs no terminating NUL
// because its length is passed.
Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return MakeError(ErrorText());
  }
  return Statement(stmt);
}

int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Database::Changes() const { return sqlite3_changes(db_); }

std::string Database::ErrorText() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "closed"; }

// Covers early returns between Begin and Commit. A destructor cannot return a status, so the
// result of the rollback is dropped.
Transaction::~Transaction() {
  if (open_) (void)db_.Exec("ROLLBACK");
}

Status Transaction::Begin() {
  if (Status st = db_.Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  open_ = true;
  return Status::Ok();
}

Status Transaction::Commit() {
  // If COMMIT fails, open_ stays true and the destructor still rolls back.
  if (Status st = db_.Exec("COMMIT"); !st.ok()) return st;
  open_ = false;
  return Status::Ok();
}

}  // namespace thalonlite::store
