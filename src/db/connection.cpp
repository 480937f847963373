/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into errors carried by
 * std::expected. Statements are prepared on a connection, bound by chained calls, stepped, then
 * read by column; a failed prepare or step takes its text from the error SQLite keeps on the
 * connection, so it is read before other work there. The scope guards share that same raw handle
 * and undo their effect on destruction. Statements and guards hold plain pointers, so they must go
 * before the connection does.
 */
#include "db/connection.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace db {

// Statements kept for reuse, by SQL text; a slot is empty while its statement is lent.
class StatementCache {
 public:
  std::unordered_map<std::string, Statement> statements;
};

Connection::Connection() = default;

Connection::Connection(sqlite3* handle) : handle_(handle) {}

// The cache moves by pointer and keeps its address, so a statement lent before the move still
// finds its way back. The source is left with a null handle, which sqlite3_close_v2 ignores.
Connection::Connection(Connection&& other) noexcept
    : handle_(other.handle_), cache_(std::move(other.cache_)) {
  other.handle_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Finalises the cached statements before the close: sqlite3_close_v2 keeps a connection alive
    // for as long as it has unfinalised statements.
    cache_.reset();
    sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    cache_ = std::move(other.cache_);
    other.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // Members are destroyed only after this body, so without the explicit reset the cached
  // statements would still be open at the close.
  cache_.reset();
  sqlite3_close_v2(handle_);
}

namespace {

// SQLite's own message for the connection's last error.
std::string message(sqlite3* db) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return msg ? msg : "out of memory";
}

}  // namespace

common::DiskFault disk_fault(int code, int sys_errno) {
  using common::DiskFault;
  // Tested on the whole code, because the mask below would reduce it to plain SQLITE_CORRUPT and
  // lose the distinction.
  if (code == SQLITE_CORRUPT_VTAB) return DiskFault::damaged_index;  // the only virtual table
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff gives 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
      return DiskFault::busy;
    case SQLITE_FULL:
      return DiskFault::full;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: {
      DiskFault fault = common::disk_fault(sys_errno);
      return fault == DiskFault::full || fault == DiskFault::unwritable ? fault : DiskFault::other;
    }
    case SQLITE_READONLY:
      return code == SQLITE_READONLY || code == SQLITE_READONLY_DBMOVED ? DiskFault::other
                                                                        : DiskFault::unwritable;
    default:
      return DiskFault::other;
  }
}

// SQLite keeps the system's errno of some failures only (a failed open, an error inside a
// statement), not of a write that fails at the commit: an I/O error without a known cause on a
// file system without space left is taken for what it most likely is.
std::string error_text(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  common::DiskFault fault = disk_fault(code, sqlite3_system_errno(db));
  if (fault == common::DiskFault::other && (code & 0xff) == SQLITE_IOERR) {
    const char* file = sqlite3_db_filename(db, "main");
    // A database in memory has an empty file name and thus no file system to ask about.
    if (file && *file && common::nearly_full(std::filesystem::path(file).parent_path())) {
      fault = common::DiskFault::full;
    }
  }
  return common::disk_failure_text(fault, message(db));
}

std::expected<Connection, ConnectError> connect(const std::string& name, int flags,
                                                std::chrono::milliseconds busy) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  // Takes ownership before the result is checked: a failed open usually still gives a handle,
  // which must be closed. The error below is built while that handle is still open.
  Connection conn(handle);
  if (rc != SQLITE_OK) {
    return std::unexpected(ConnectError{handle ? sqlite3_extended_errcode(handle) : rc,
                                        handle ? sqlite3_system_errno(handle) : 0,
                                        message(handle)});
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, static_cast<int>(busy.count()));
  return conn;
}

std::string file_name(const Connection& conn) {
  const char* file = sqlite3_db_filename(conn.get(), "main");
  return file ? file : "";
}

int64_t last_insert_rowid(const Connection& conn) { return sqlite3_last_insert_rowid(conn.get()); }

std::string_view sqlite_version() { return sqlite3_libversion(); }

std::expected<Statement, std::string> Statement::prepare(Connection& conn, std::string_view sql,
                                                         std::string_view* rest) {
  // A default-made view has a null pointer; the empty literal gives SQLite a real one, and the
  // result is a statement for which empty() is true.
  if (sql.data() == nullptr) sql = "";
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    std::string text = error_text(conn.get());
    int offset = sqlite3_error_offset(conn.get());
    // The offset is -1 when the error points at no particular place in the text.
    if (offset >= 0) {
      text += " in ";
      text += sql;
      text += " at offset ";
      text += std::to_string(offset);
    }
    return std::unexpected(std::move(text));
  }
  // For "SELECT 1; SELECT 2" the tail stands at offset 9, so the rest is " SELECT 2". It views the
  // caller's text and lives no longer than that.
  if (rest) *rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view{};
  return Statement(conn.get(), stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    unbound_ = other.unbound_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bound(int rc) {
  // Later binds do not hide an earlier failure: with codes OK, TOOBIG, OK the statement keeps
  // TOOBIG until reset.
  if (rc != SQLITE_OK && unbound_ == SQLITE_OK) unbound_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) { return bound(sqlite3_bind_null(stmt_, index)); }

Statement& Statement::bind(int index, int64_t value) {
  return bound(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, double value) {
  return bound(sqlite3_bind_double(stmt_, index, value));
}

// SQLite binds a null pointer as NULL, whatever the length: an empty view may have one.
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go before the step.
  return bound(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  return bound(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(),
                                   SQLITE_TRANSIENT));
}

std::expected<bool, std::string> Statement::step() {
  // Uses the kept code's own text, since a later bind may have replaced the connection's last
  // error.
  if (unbound_ != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(unbound_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_text(db_));
}

std::expected<int64_t, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // This count belongs to the connection: after a statement other than INSERT, UPDATE or DELETE it
  // is still that of an earlier one.
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset leaves the bindings in place, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
  unbound_ = SQLITE_OK;
}

std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The length is asked for after the text, because the conversion to UTF-8 can change it.
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string_view Statement::column_blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  // Asks for the type first: it tells NULL from empty text, and SQLite leaves it undefined once a
  // conversion has taken place.
  if (column_type(col) == SQLITE_NULL) return std::nullopt;
  return std::string(column_text(col));
}

std::expected<CachedStatement, std::string> CachedStatement::prepare(Connection& conn,
                                                                     std::string_view sql) {
  if (!conn.cache_) conn.cache_ = std::make_unique<StatementCache>();
  StatementCache* cache = conn.cache_.get();
  auto slot = cache->statements.find(std::string(sql));
  if (slot != cache->statements.end() && !slot->second.empty()) {
    // The move empties the slot but keeps its key, so a second request for the same SQL meanwhile
    // prepares a statement of its own.
    return CachedStatement(cache, sql, std::move(slot->second));
  }
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return CachedStatement(cache, sql, std::move(*stmt));
}

CachedStatement::~CachedStatement() {
  if (stmt_.empty()) return;  // moved from
  // Resets before storing, so that an idle statement does not hold a read open on the database.
  stmt_.reset();
  Statement& slot = cache_->statements[sql_];
  if (slot.empty()) slot = std::move(stmt_);  // else a second one lent at once: finalised here
}

std::expected<int64_t, std::string> read_int(Connection& conn, std::string_view sql) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

std::expected<void, std::string> exec_batch(Connection& conn, std::string_view sql) {
  while (!sql.empty()) {
    std::string_view rest;
    auto stmt = Statement::prepare(conn, sql, &rest);
    if (!stmt) return std::unexpected(stmt.error());
    // A piece of only blanks or comments, such as the end of a script after its last semicolon,
    // has nothing to step.
    if (!stmt->empty()) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
    }
    sql = rest;
  }
  return {};
}

std::expected<Transaction, std::string> Transaction::begin(Connection& conn) {
  if (auto ok = exec_batch(conn, "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  return Transaction(conn.get());
}

Transaction::~Transaction() {
  // SQLite may have rolled back by itself after some errors; autocommit is then on again and there
  // is nothing left to undo.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, std::string> Transaction::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_text(db_));
  }
  // Cleared only on success, so after a failed COMMIT the destructor still rolls back what is
  // open.
  db_ = nullptr;
  return {};
}

BusyTimeout::BusyTimeout(Connection& conn, std::chrono::milliseconds limit, std::stop_token stop)
    : db_(conn.get()), limit_(limit), stop_(std::move(stop)) {
  // Read before the handler is installed, since a connection has one busy handler and the new one
  // replaces the time-out.
  if (auto stmt = Statement::prepare(conn, "PRAGMA busy_timeout");
      stmt && stmt->step().value_or(false)) {
    own_ms_ = static_cast<int>(stmt->column_int64(0));
  }
  sqlite3_busy_handler(db_, &BusyTimeout::again, this);
}

BusyTimeout::~BusyTimeout() { sqlite3_busy_timeout(db_, own_ms_); }

// Counts the sleeps asked for, as SQLite's own busy time-out does, rather than the clock's time:
// a loaded machine that stretches each sleep does not shorten the wait. The sleeps go through
// SQLite's VFS, so whoever watches it sees the wait.
int BusyTimeout::again(void* self, int tries) {
  auto& wait = *static_cast<BusyTimeout*>(self);
  if (tries == 0) wait.waited_ = std::chrono::milliseconds(0);  // a new lock, a new wait
  if (wait.stop_.stop_requested() || wait.waited_ >= wait.limit_) return 0;
  // 1, 2, 4, ... ms at first: a lock held for a moment costs little; then WAIT_STEP.
  auto step = std::min(std::chrono::milliseconds(1 << std::min(tries, 6)), WAIT_STEP);
  // With a limit of 100 ms the sleeps are 1, 2, 4, 8, 16 and 32, in all 63, then 37 instead of 50.
  // Comparing the remainder, not a sum, cannot overflow with FOREVER.
  if (wait.limit_ - wait.waited_ < step) step = wait.limit_ - wait.waited_;
  sqlite3_sleep(static_cast<int>(step.count()));
  wait.waited_ += step;
  return 1;
}

StopInterrupts::StopInterrupts(Connection& conn, std::stop_token stop)
    : db_(conn.get()), stop_(std::move(stop)) {
  // A token that can never be stopped installs no handler and so costs the statements nothing.
  if (stop_.stop_possible()) sqlite3_progress_handler(db_, 1, &StopInterrupts::stopped, this);
}

StopInterrupts::~StopInterrupts() {
  // Taken off first: with the stop requested, the handler would interrupt the ROLLBACK below as
  // well.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if (stop_.stop_requested() && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

int StopInterrupts::stopped(void* self) {
  // A result other than zero makes SQLite interrupt the running statement.
  return static_cast<StopInterrupts*>(self)->stop_.stop_requested() ? 1 : 0;
}

}  // namespace db
