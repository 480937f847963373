#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"

namespace db {

namespace {

// The connection allows URI names, so a relative path that begins with "file:" would be read as
// one; "./" keeps it a plain path in the data directory.
std::string sqlite_name(const std::filesystem::path& file) {
  std::string name = file.string();
  if (file.is_relative() && name.starts_with("file:")) name = "./" + name;
  return name;
}

// A file SQLite cannot open is often one it may not create: the open then fails on its last try,
// read-only, for a file that is not there, and SQLite keeps that errno (ENOENT), not the
// permission's. Asking the directory itself tells.
std::expected<Connection, std::string> open_file(const std::filesystem::path& file, int flags) {
  auto conn = connect(sqlite_name(file), flags, BUSY_TIMEOUT);
  if (!conn) {
    const ConnectError& error = conn.error();
    std::string text = error.text;
    common::DiskFault fault = disk_fault(error.code, error.sys_errno);
    if ((error.code & 0xff) == SQLITE_CANTOPEN) {
      text += ": " + common::lossy_utf8(file.string());
      std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
      if (fault == common::DiskFault::other && (flags & SQLITE_OPEN_READWRITE) &&
          ::access(dir.c_str(), W_OK) != 0 &&
          common::disk_fault(errno) == common::DiskFault::unwritable) {
        fault = common::DiskFault::unwritable;
      }
    }
    return std::unexpected(common::disk_failure_text(fault, text));
  }
  // SQLite opens a file it may not write read-only, without a word; the archive must be written.
  if ((flags & SQLITE_OPEN_READWRITE) && sqlite3_db_readonly(conn->get(), "main") == 1) {
    return std::unexpected(common::disk_failure_text(
        common::DiskFault::unwritable,
        std::string(sqlite3_errstr(SQLITE_READONLY)) + ": " + common::lossy_utf8(file.string())));
  }
  return std::move(*conn);
}

// The archive's file and those SQLite keeps beside it, by the suffix of their names.
constexpr std::array<const char*, 4> ARCHIVE_SUFFIXES = {"", "-wal", "-shm", "-journal"};

// Which of the archive's files stand in `dir` (anything at the name counts).
std::array<bool, ARCHIVE_SUFFIXES.size()> present_files(const std::filesystem::path& dir) {
  std::array<bool, ARCHIVE_SUFFIXES.size()> present{};
  for (size_t i = 0; i < ARCHIVE_SUFFIXES.size(); ++i) {
    std::error_code ec;
    present[i] = std::filesystem::exists(std::filesystem::symlink_status(
        dir / (std::string(ARCHIVE_FILE) + ARCHIVE_SUFFIXES[i]), ec));
  }
  return present;
}

}  // namespace

FilesBefore::FilesBefore(std::filesystem::path dir)
    : dir_(std::move(dir)), present_(present_files(dir_)) {
  static_assert(COUNT == ARCHIVE_SUFFIXES.size());
}

bool FilesBefore::remove_created() const {
  const auto now = present_files(dir_);
  bool removed = true;
  for (size_t i = 0; i < ARCHIVE_SUFFIXES.size(); ++i) {
    if (present_[i] || !now[i]) continue;
    std::error_code ec;
    std::filesystem::remove(dir_ / (std::string(ARCHIVE_FILE) + ARCHIVE_SUFFIXES[i]), ec);
    if (ec) removed = false;
  }
  return !present_[0] && removed && !present_files(dir_)[0];
}

std::expected<Connection, std::string> open(const std::filesystem::path& dir) {
  if (auto made = common::make_dirs(dir); !made) {
    return std::unexpected(common::disk_failure_text(common::disk_fault(made.error()),
                                                     common::os_error(made.error())));
  }
  auto conn = open_file(dir / ARCHIVE_FILE, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  std::string settings =
      "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF; "
      "PRAGMA journal_size_limit = " +
      std::to_string(JOURNAL_SIZE_LIMIT) + "; PRAGMA cache_size = -" +
      std::to_string(WRITER_CACHE_KIB) + ";";
  if (auto ok = exec_batch(*conn, settings); !ok) return std::unexpected(ok.error());
  auto version = read_int(*conn, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version >= SCHEMA_VERSION) return conn;
  if (auto migrated = migrate(*conn); !migrated) return std::unexpected(migrated.error());
  return conn;
}

std::expected<BulkWrites, std::string> BulkWrites::begin(Connection& conn) {
  auto synchronous = read_int(conn, "PRAGMA synchronous");
  if (!synchronous) return std::unexpected(synchronous.error());
  auto checkpoint = read_int(conn, "PRAGMA wal_autocheckpoint");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  std::string settings = "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = " +
                         std::to_string(BULK_CHECKPOINT_PAGES);
  if (auto set = exec_batch(conn, settings); !set) return std::unexpected(set.error());
  return BulkWrites(&conn, *synchronous, *checkpoint);
}

BulkWrites::~BulkWrites() {
  if (!conn_) return;
  (void)exec_batch(*conn_, "PRAGMA synchronous = " + std::to_string(synchronous_) +
                               "; PRAGMA wal_autocheckpoint = " + std::to_string(checkpoint_));
}

std::expected<std::optional<std::string>, std::string> kv_get(Connection& conn,
                                                              std::string_view key) {
  auto stmt = Statement::prepare(conn, "SELECT value FROM kv WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  std::string_view value = stmt->column_text(0);
  if (!common::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<int64_t, std::string> kv_set(Connection& conn, std::string_view key,
                                           std::string_view value) {
  auto stmt = Statement::prepare(
      conn,
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

namespace {

// Pragmas the page's SQL may run to read the file's schema and size. They only read, whatever
// their argument (a table or index name).
constexpr std::array<std::string_view, 5> SCHEMA_PRAGMAS = {
    "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo"};
// Pragmas it may run without a value, to read one: user_version, the page count and size, and
// data_version (which the full-text engine itself reads before each query).
constexpr std::array<std::string_view, 5> READING_PRAGMAS = {
    "user_version", "data_version", "page_count", "page_size", "freelist_count"};

bool listed(const auto& list, const char* name) {
  return name && std::find(list.begin(), list.end(), std::string_view(name)) != list.end();
}

// The guard of the read-only connection: the page's SQL may read, and nothing else that would
// outlive its call. Writes to the archive's own tables (and setting its user_version) are let
// through to be refused by the read-only file itself ("attempt to write a readonly database");
// transactions are let through because `query` ends every one it finds open. Everything else is
// "not authorized": temporary tables, views, triggers and indexes (which would shadow the
// archive's tables for the rest of the run), every pragma that sets a value (busy timeout, cache,
// locking mode, heap limits, the process-wide temporary directory...), ATTACH, DETACH, ANALYZE,
// schema changes. Also applies to the statements the full-text engine prepares itself.
int authorize(void*, int action, const char* arg1, const char* arg2, const char* db, const char*) {
  bool main_db = db == nullptr || std::string_view(db) == "main";
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return main_db ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (listed(SCHEMA_PRAGMAS, arg1)) return SQLITE_OK;
      if (listed(READING_PRAGMAS, arg1) && arg2 == nullptr) return SQLITE_OK;
      if (arg1 && std::string_view(arg1) == "user_version" && main_db) return SQLITE_OK;
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

std::expected<Connection, std::string> open_read(const std::filesystem::path& dir) {
  if (auto rw = open(dir); !rw) return std::unexpected(rw.error());
  auto conn = open_file(dir / ARCHIVE_FILE, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  std::string settings = "PRAGMA mmap_size = " + std::to_string(READER_MMAP_SIZE) +
                         "; PRAGMA cache_size = -" + std::to_string(READER_CACHE_KIB) +
                         "; PRAGMA journal_size_limit = " + std::to_string(JOURNAL_SIZE_LIMIT);
  if (auto set = exec_batch(*conn, settings); !set) return std::unexpected(set.error());
  // The page sends arbitrary SQL here: no attached files (which also stops VACUUM INTO from
  // writing a copy elsewhere), no extensions, no way to corrupt the file's schema, no text or
  // blob larger than a reply may be, no LIKE or GLOB pattern long enough to make one comparison
  // outrun the time budget by minutes, and the guard above.
  sqlite3* handle = conn->get();
  sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(QUERY_REPLY_LIMIT));
  sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, QUERY_PATTERN_LIMIT);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(handle, authorize, nullptr);
  return conn;
}

}  // namespace db
