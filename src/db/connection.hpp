// RAII owners of SQLite connections, statements and write transactions, with the error texts that
// callers pass on unchanged.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace db {

class StatementCache;

// One SQLite connection; closes itself. Opened without SQLite's per-connection mutex, so one
// thread at a time.
class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* handle);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class CachedStatement;
  sqlite3* handle_ = nullptr;
  // The statements of prepare_cached, finalised before the connection closes.
  std::unique_ptr<StatementCache> cache_;
};

// What a failure of SQLite with extended result code `code` means to the user, `sys_errno` being
// the system's error that SQLite kept for it: a full disk (SQLITE_FULL, or an I/O error or failed
// open with ENOSPC), a disk that cannot be written (an I/O error or failed open with a permission
// errno or a read-only file system; a journal, lock or shared-memory file that is read-only), an
// archive another connection holds (SQLITE_BUSY after the busy wait), a damaged full-text index
// (SQLITE_CORRUPT_VTAB: the archive's one virtual table). A plain SQLITE_READONLY is the
// read-only connection refusing a write: no fault of the disk.
common::DiskFault disk_fault(int code, int sys_errno);

// SQLite's message for the connection's last error, as the user reads it: behind the disk's
// failure text (common::disk_failure_text) when the error is a fault of the disk.
std::string error_text(sqlite3* db);

// Why `connect` failed: SQLite's result code, the system's errno it kept, and its own text ("out
// of memory" when SQLite could not even allocate a connection), without the disk's failure text.
struct ConnectError {
  int code;
  int sys_errno;
  std::string text;
};

// Opens the database `name`, as SQLite reads names under `flags` (SQLITE_OPEN_*), with extended
// result codes and a wait of `busy` for another connection's lock before "database is locked".
std::expected<Connection, ConnectError> connect(const std::string& name, int flags,
                                                std::chrono::milliseconds busy);

// The file of the connection's main database; empty for one that lives in memory.
std::string file_name(const Connection& conn);

// The rowid of the row that the connection's last INSERT added.
int64_t last_insert_rowid(const Connection& conn);

// The version of the SQLite library in use, e.g. "3.40.1".
std::string_view sqlite_version();

// A prepared statement; finalises itself. Parameter and column indexes are SQLite's: parameters
// from 1, columns from 0.
class Statement {
 public:
  // Prepares the first statement of `sql`; `rest` (when given) receives the text after it. A
  // rejected text reports "{message} in {sql} at offset {n}" when SQLite names the offset.
  // An `sql` holding only blanks and comments gives a statement for which empty() is true.
  static std::expected<Statement, std::string> prepare(Connection& conn, std::string_view sql,
                                                       std::string_view* rest = nullptr);

  Statement() = default;
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), unbound_(other.unbound_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool empty() const { return stmt_ == nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds a parameter. A value SQLite cannot take (SQLITE_TOOBIG beyond its length limit,
  // SQLITE_NOMEM) would leave the parameter NULL: the statement then fails at its next step with
  // SQLite's text ("string or blob too big", "out of memory") and runs nothing, so no NULL is ever
  // written in place of a value. An empty text or blob is bound as itself, never as NULL.
  Statement& bind_null(int index);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_blob(int index, std::string_view bytes);

  // Steps once: true when a row is ready, false when the statement is done. Fails without
  // stepping when a bind since the last reset failed.
  std::expected<bool, std::string> step();
  // Steps to the end, ignoring rows; gives the number of rows changed.
  std::expected<int64_t, std::string> run();
  // Makes the statement ready to run again with new bindings (and forgets a failed bind).
  void reset();

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double column_double(int col) const { return sqlite3_column_double(stmt_, col); }
  // The column's bytes as text (empty for NULL); valid until the next step or reset.
  std::string_view column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  // The column's bytes as they are stored (a blob, or the text of another type); valid until the
  // next step or reset.
  std::string_view column_blob(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // Keeps the first failed bind's code.
  Statement& bound(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int unbound_ = SQLITE_OK;  // the code of the first bind that failed since the last reset
};

// A statement lent by its connection's cache: prepared at the first use of its SQL text on the
// connection and kept for the later ones, which saves preparing statements that a batch runs once
// a row. It goes back to the cache, reset and with its bindings cleared, when this handle goes.
// Must not outlive its connection.
class CachedStatement {
 public:
  // The statement of `sql` (one statement, whose text does not vary from call to call).
  static std::expected<CachedStatement, std::string> prepare(Connection& conn,
                                                             std::string_view sql);

  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  CachedStatement(StatementCache* cache, std::string_view sql, Statement stmt)
      : cache_(cache), sql_(sql), stmt_(std::move(stmt)) {}
  StatementCache* cache_;
  std::string sql_;
  Statement stmt_;
};

// The integer in the first column of the first row that `sql` gives (a count, a pragma's
// setting); 0 when it gives no row.
std::expected<int64_t, std::string> read_int(Connection& conn, std::string_view sql);

// Runs each statement of `sql` in turn, each in autocommit mode, stepping a statement that yields
// rows once and ignoring them. The first failure stops the batch; statements before it stay done.
std::expected<void, std::string> exec_batch(Connection& conn, std::string_view sql);

// A write transaction, begun with BEGIN IMMEDIATE so that it waits for the write lock up front
// instead of failing on a busy snapshot later. Rolls back unless commit() ran.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, std::string> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Gives a connection another busy time-out for one scope, and its own back afterwards: a statement
// that finds another connection's lock on the archive tries again until `limit` has passed or
// `stop` is asked, whichever comes first, then fails with "database is locked". A limit of 0 fails
// at once; `FOREVER` waits until the stop. The tries come every few milliseconds at first and at
// most WAIT_STEP apart, so a stop ends the wait within about WAIT_STEP. Must not outlive its
// connection; one thread at a time, as the connection.
class BusyTimeout {
 public:
  static constexpr std::chrono::milliseconds FOREVER = std::chrono::milliseconds::max();
  static constexpr std::chrono::milliseconds WAIT_STEP{50};

  BusyTimeout(Connection& conn, std::chrono::milliseconds limit, std::stop_token stop = {});
  ~BusyTimeout();
  BusyTimeout(const BusyTimeout&) = delete;
  BusyTimeout& operator=(const BusyTimeout&) = delete;

 private:
  // SQLite's busy handler: whether to try again (after a sleep) on the `tries`-th busy answer.
  static int again(void* self, int tries);

  sqlite3* db_;
  std::chrono::milliseconds limit_;
  std::stop_token stop_;
  std::chrono::milliseconds waited_{0};  // the sleeps of the present wait, asked for in all
  int own_ms_ = 0;                       // the connection's busy time-out, restored at the end
};

// Ends the connection's work once `stop` is requested, for one scope: the statement running then,
// and every later one, fails with "interrupted" at its next step of SQLite's virtual machine, so a
// long local job (a catalogue written, full-text rows built, the index merged) gives the archive
// back within moments of the stop, however many statements it still meant to run. Nothing the
// connection begins after the stop commits. An interrupted write rolls its whole transaction back
// (SQLite's rule), and so does this guard's end for a transaction that is still open: a ROLLBACK
// run meanwhile is refused like any other statement. The full-text engine's own statements are
// interrupted too, so one merge of the index stops as well. What was committed before the stop
// stays. Checked at every step: a look at the stop costs far less than the step. Must not outlive
// its connection; one thread at a time, as the connection.
class StopInterrupts {
 public:
  StopInterrupts(Connection& conn, std::stop_token stop);
  ~StopInterrupts();
  StopInterrupts(const StopInterrupts&) = delete;
  StopInterrupts& operator=(const StopInterrupts&) = delete;

 private:
  static int stopped(void* self);
  sqlite3* db_;
  std::stop_token stop_;
};

}  // namespace db
