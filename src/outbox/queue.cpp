// The outbox: sends queued while the site cannot be reached, replayed at each synchronisation.
// A row lives in `outbox`, its attachments in `outbox_files`; foreign keys are not enforced in
// the archive, so every delete of a row deletes its files first, in the same transaction, and no
// row is ever left to be posted without its attachments.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "outbox/outbox.hpp"

namespace outbox {

namespace {

// The advisory lock that one replay of an archive's outbox holds, on REPLAY_LOCK_FILE beside the
// archive: two synchronisations of one archive at once (two windows, a window and `--sync`) would
// otherwise both read the waiting rows and both post them. flock() locks belong to the open
// file, so the lock also parts two replays in one process, and the system drops it when its
// process ends, however it ends.
class ReplayLock {
 public:
  // Takes the lock of the archive behind `conn` if no other replay holds it (none then). A
  // database that lives in no file (in memory) can be seen by no other process and needs none.
  static std::expected<std::optional<ReplayLock>, std::string> try_take(db::Connection& conn) {
    const std::string file = db::file_name(conn);
    if (file.empty()) return ReplayLock(common::Fd());
    const auto path = std::filesystem::path(file).parent_path() / REPLAY_LOCK_FILE;
    ReplayLock lock(common::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)));
    if (!lock.fd_.valid()) return std::unexpected(path.string() + ": " + common::os_error(errno));
    for (;;) {
      if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR) return std::unexpected(path.string() + ": " + common::os_error(errno));
    }
  }

  ReplayLock(ReplayLock&&) noexcept = default;
  ReplayLock& operator=(ReplayLock&&) = delete;

 private:
  explicit ReplayLock(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;  // closing it releases the lock
};

// Deletes row `id` and its files in one transaction.
std::expected<void, std::string> delete_row(db::Connection& conn, int64_t id) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const char* sql :
       {"DELETE FROM outbox_files WHERE outbox_id = ?", "DELETE FROM outbox WHERE id = ?"}) {
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ran = stmt->bind(1, id).run(); !ran) return std::unexpected(ran.error());
  }
  return tx->commit();
}

// A waiting row, read before anything is posted.
struct Waiting {
  int64_t id = 0;
  std::string kind;
  std::string fields;
};

std::expected<std::vector<Waiting>, std::string> waiting_rows(db::Connection& conn) {
  auto stmt = db::Statement::prepare(
      conn, "SELECT id, kind, fields FROM outbox WHERE last_error IS NULL ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Waiting> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back({stmt->column_int64(0), std::string(stmt->column_text(1)),
                    std::string(stmt->column_text(2))});
  }
}

// The attachments of row `id`, in the order they were queued.
std::expected<std::vector<File>, std::string> row_files(db::Connection& conn, int64_t id) {
  auto stmt = db::Statement::prepare(
      conn, "SELECT name, type, data FROM outbox_files WHERE outbox_id = ? ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  std::vector<File> files;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return files;
    files.push_back({std::string(stmt->column_text(0)), std::string(stmt->column_text(1)),
                     std::string(stmt->column_blob(2))});
  }
}

// What is stored as the reason of a refusal: the string values of `errors` (an object) in key
// order, joined by spaces; empty for anything else.
std::string refusal_text(const common::Json& errors) {
  std::string text;
  if (!errors.is_object()) return text;
  bool first = true;
  for (const auto& [key, value] : errors.items()) {
    if (!value.is_string()) continue;
    if (!first) text += ' ';
    text += value.get<std::string>();
    first = false;
  }
  return text;
}

std::expected<void, std::string> run(db::Connection& conn, const char* sql, int64_t id,
                                     const std::string* text = nullptr) {
  auto stmt = db::Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  if (text) stmt->bind(2, std::string_view(*text));
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

std::expected<void, std::string> queue(db::Connection& conn, std::string_view kind,
                                       const common::Json& fields, const std::vector<File>& files) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto row = db::Statement::prepare(conn, "INSERT INTO outbox (kind, fields) VALUES (?1, ?2)");
  if (!row) return std::unexpected(row.error());
  const std::string text = common::compact(fields);
  if (auto ran = row->bind(1, kind).bind(2, std::string_view(text)).run(); !ran) {
    return std::unexpected(ran.error());
  }
  const int64_t id = db::last_insert_rowid(conn);
  auto file_row = db::Statement::prepare(
      conn, "INSERT INTO outbox_files (outbox_id, name, type, data) VALUES (?1, ?2, ?3, ?4)");
  if (!file_row) return std::unexpected(file_row.error());
  for (const auto& file : files) {
    file_row->reset();
    file_row->bind(1, id)
        .bind(2, std::string_view(file.name))
        .bind(3, std::string_view(file.type))
        .bind_blob(4, file.data);
    if (auto ran = file_row->run(); !ran) return std::unexpected(ran.error());
  }
  return tx->commit();
}

std::expected<Outcome, std::string> send(db::Connection& conn, std::string_view kind,
                                         const common::Json& fields, const std::vector<File>& files,
                                         const client::AgentSettings& settings) {
  auto online = try_send(kind, fields, files, settings);
  if (!online) return std::unexpected(online.error());
  if (*online) return std::move(**online);
  if (auto queued = queue(conn, kind, fields, files); !queued) {
    return std::unexpected(queued.error());
  }
  return Outcome{Outcome::Queued{}};
}

std::expected<Flushed, std::string> flush(db::Connection& conn,
                                          const client::AgentSettings& settings) {
  auto lock = ReplayLock::try_take(conn);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return Flushed{};  // another replay is posting these rows
  // What the site answered must be recorded, whoever holds the write lock just then (an import,
  // another process's synchronisation): a taken row whose delete gave up would be posted again.
  db::BusyTimeout patient(conn, std::chrono::milliseconds(REPLAY_BUSY_TIMEOUT_MS));

  auto rows = waiting_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  Flushed counts;
  for (const auto& row : *rows) {
    // Fields that do not read as an object are posted as none.
    auto read = json::read_json_text(row.fields);
    const common::Json fields = read && read->is_object() ? *read : common::Json::object();
    auto files = row_files(conn, row.id);
    if (!files) return std::unexpected(files.error());

    auto posted = post(path_for(row.kind, fields), fields, *files, settings);
    if (posted) {
      if (auto deleted = delete_row(conn, row.id); !deleted) {
        return std::unexpected(deleted.error());
      }
      ++counts.sent;
      continue;
    }
    auto& fail = posted.error().value;
    if (std::holds_alternative<Fail::Offline>(fail)) break;  // the rest waits for the next run
    if (auto* rejected = std::get_if<Fail::Rejected>(&fail)) {
      const std::string reason = refusal_text(rejected->errors);
      auto ran =
          run(conn, "UPDATE outbox SET attempts = attempts + 1, last_error = ?2 WHERE id = ?1",
              row.id, &reason);
      if (!ran) return std::unexpected(ran.error());
      ++counts.failed;
    } else {
      auto ran = run(conn, "UPDATE outbox SET attempts = attempts + 1 WHERE id = ?1", row.id);
      if (!ran) return std::unexpected(ran.error());
    }
  }
  return counts;
}

std::expected<void, std::string> discard(db::Connection& conn, int64_t id) {
  return delete_row(conn, id);
}

std::expected<RowState, std::string> row_state(db::Connection& conn, int64_t id) {
  auto stmt = db::Statement::prepare(conn, "SELECT last_error FROM outbox WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return RowState{};
  if (stmt->column_type(0) == SQLITE_NULL) return RowState{RowState::waiting, {}};
  return RowState{RowState::refused, std::string(stmt->column_text(0))};
}

std::expected<Cancelled, std::string> cancel(db::Connection& conn, int64_t id, RowState before) {
  auto now = row_state(conn, id);
  if (!now) return std::unexpected(now.error());
  if (before.is == RowState::waiting && now->is == RowState::absent) {
    return Cancelled{Cancelled::already_sent, {}};
  }
  if (auto deleted = delete_row(conn, id); !deleted) return std::unexpected(deleted.error());
  if (before.is == RowState::waiting && now->is == RowState::refused) {
    return Cancelled{Cancelled::refused, now->reason};
  }
  return Cancelled{};
}

common::Record to_json(const Cancelled& cancelled) {
  common::Record out;
  switch (cancelled.is) {
    case Cancelled::already_sent:
      out["status"] = "sent";
      break;
    case Cancelled::refused:
      out["status"] = "refused";
      out["reason"] = cancelled.reason;
      break;
    case Cancelled::cancelled:
      break;  // null
  }
  return out;
}

}  // namespace outbox
