// The archive database: opening and migrating it, its key-value settings, and the page's
// read-only query.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/connection.hpp"

namespace db {

// The schema script of the current version (schema.sql), which makes a new archive.
extern const std::string_view SCHEMA_SQL;
constexpr int64_t SCHEMA_VERSION = 9;
constexpr const char* ARCHIVE_FILE = "archive.sqlite";

// The keys of the archive's `kv` table. The page names those it reads, and the download modes, in
// web/kv-keys.js, and tests/shell/page_names_test.cpp holds the two to each other; the views of
// wanted bodies in schema.sql read KV_DOWNLOAD and DOWNLOAD_CHOSEN.
// The site's cursor of the newest catalogue applied (import and synchronisation).
constexpr std::string_view KV_CURSOR = "cursor";
// UTC time of the last completed synchronisation, made by datetime('now').
constexpr std::string_view KV_SYNCED_AT = "synced_at";
// The `created` text of the last imported pack.
constexpr std::string_view KV_IMPORTED_AT = "imported_at";
// The `created` text of the shipped pack, once the first-run import has taken it.
constexpr std::string_view KV_BUNDLED_IMPORTED = "bundled_imported";
// Present while the first-run import of the shipped pack runs.
constexpr std::string_view KV_BUNDLED_IMPORTING = "bundled_importing";
// The download mode: DOWNLOAD_CHOSEN, or anything else (absence included) for all.
constexpr std::string_view KV_DOWNLOAD = "download";
// The two words that `set_download_mode` stores under KV_DOWNLOAD: only the chosen bodies stay on
// the computer, or every body.
constexpr std::string_view DOWNLOAD_CHOSEN = "chosen";
constexpr std::string_view DOWNLOAD_ALL = "all";

// How long a connection that `open` gives waits for another connection's lock before failing with
// "database is locked".
constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

// Every connection to the archive caps the WAL file it leaves after a checkpoint at this size, so
// one large import or synchronisation does not leave a WAL file of its own size behind for as
// long as the window's reader keeps the archive open.
constexpr int64_t JOURNAL_SIZE_LIMIT = 64 * 1024 * 1024;

// The read-write connection keeps up to this many KiB of pages in its cache: SQLite's default. A
// 64 MiB cache saved no processor time in an import and little, within the noise, in a
// synchronisation, while it added most of its size to their peak memory and took a large
// catalogue's synchronisation past its memory goal (docs/performance.md, "Writer page cache").
constexpr int64_t WRITER_CACHE_KIB = 2000;

// A run of many small write transactions (the bodies a synchronisation downloads, one
// transaction a request) copies the WAL file back into the archive after this many pages of it
// (SQLite's default is 1,000), the WAL file's size limit: each copy ends with the file flushed to
// disk.
constexpr int64_t BULK_CHECKPOINT_PAGES = JOURNAL_SIZE_LIMIT / 4096;

// The page's reads: the read-only connection maps up to this much of the file into memory and
// keeps up to this many KiB of pages in its cache.
constexpr int64_t READER_MMAP_SIZE = 1024 * 1024 * 1024;
constexpr int64_t READER_CACHE_KIB = 64 * 1024;

// One `query` call ends with "interrupted" when its statement runs longer than this (the page's
// slowest statements take well under a second on 50,000 articles) ...
constexpr std::chrono::milliseconds QUERY_TIME_BUDGET{5000};
// ... and with "query result too large" when its reply would take more than this many bytes: the
// JSON text as it will be sent, escapes included, plus what holding each row and value costs
// beside it. Each value is measured before it is added, so the reply never grows past the bound.
// No single text or blob on the read-only connection may be larger either ("string or blob too
// big").
constexpr int64_t QUERY_REPLY_LIMIT = 256 * 1024 * 1024;
// ... and with "LIKE or GLOB pattern too complex" when a LIKE or GLOB pattern is longer than this
// many bytes. SQLite checks the time budget between steps of a statement, not inside one
// comparison, whose cost is the text's length times the pattern's.
constexpr int QUERY_PATTERN_LIMIT = 1000;

// Opens `archive.sqlite` in `dir` read-write, creating the directory and the file when missing,
// and brings the schema to SCHEMA_VERSION (a later version is left as it is). WAL journal, foreign
// keys off, extended result codes, a busy wait of BUSY_TIMEOUT, the WAL file capped, a page cache
// of WRITER_CACHE_KIB. The caller owns the connection.
//
// A new file is made with the schema script; an older one runs the migration steps above its
// version in one transaction (db/migrate.hpp). Below version 5 the full-text table is made anew and
// refilled from `articles`: on 50,000 articles that takes several seconds, the other steps well
// under one. A file at the current version is not examined.
std::expected<Connection, std::string> open(const std::filesystem::path& dir);

// The archive's files in a directory (its database and those SQLite keeps beside it) as they stood
// when this was made, so that a failed `open` can take back what it made: a full disk leaves a new
// archive of one page behind. Made before the open, used after it failed.
class FilesBefore {
 public:
  explicit FilesBefore(std::filesystem::path dir);
  // Removes the archive's files that were not there before. True when the archive's file was not
  // there before and is not there now: then nothing of the user's was changed.
  bool remove_created() const;

 private:
  static constexpr int COUNT = 4;
  std::filesystem::path dir_;
  std::array<bool, COUNT> present_{};
};

// For a run of many small write transactions whose writes a later run would make again (the
// bodies a synchronisation downloads): while it lives, the connection does not flush each commit
// to disk (synchronous = NORMAL: in WAL mode a crash or a power loss may undo the last commits,
// never damage the archive) and copies the WAL file back after BULK_CHECKPOINT_PAGES. Its end
// restores both settings as they were; the connection's next commit then flushes everything
// before it. Must not outlive its connection.
class BulkWrites {
 public:
  static std::expected<BulkWrites, std::string> begin(Connection& conn);
  BulkWrites(BulkWrites&& other) noexcept
      : conn_(other.conn_), synchronous_(other.synchronous_), checkpoint_(other.checkpoint_) {
    other.conn_ = nullptr;
  }
  BulkWrites& operator=(BulkWrites&&) = delete;
  ~BulkWrites();

 private:
  BulkWrites(Connection* conn, int64_t synchronous, int64_t checkpoint)
      : conn_(conn), synchronous_(synchronous), checkpoint_(checkpoint) {}
  Connection* conn_;
  int64_t synchronous_;  // the settings to restore
  int64_t checkpoint_;
};

// The text value stored under `key`, or none: no row, NULL, another storage class and ill-formed
// UTF-8 all give none. A read that fails is the database's error, never none: a setting taken for
// absent could widen the work that reads it (the whole catalogue for a lost cursor, every body
// for a lost download mode).
std::expected<std::optional<std::string>, std::string> kv_get(Connection& conn,
                                                              std::string_view key);

// Inserts or overwrites `key`; joins the caller's transaction when there is one.
std::expected<int64_t, std::string> kv_set(Connection& conn, std::string_view key,
                                           std::string_view value);

// Opens the read-only connection that serves the page's reads (after one `open`, so the file and
// its schema exist). It can neither write the archive nor attach or copy to other files, and an
// authorizer lets its SQL read and nothing else: no temporary objects, no pragma that sets a
// value; its texts and blobs are bounded by QUERY_REPLY_LIMIT and its LIKE and GLOB patterns by
// QUERY_PATTERN_LIMIT. It maps the file into memory and keeps a larger page cache.
std::expected<Connection, std::string> open_read(const std::filesystem::path& dir);

// The bounds of one `query` call; the page's calls use these defaults.
struct QueryLimits {
  std::chrono::milliseconds time = QUERY_TIME_BUDGET;
  int64_t reply = QUERY_REPLY_LIMIT;
};

// Runs exactly one statement with `params` (a JSON array) bound by position and returns every
// row as a JSON object keyed by column name, as compact JSON text written while the rows are
// read: an array of objects whose keys stand in column order (of two columns of one name, a
// reader of the text keeps the latter's value). Texts that are not UTF-8 have U+FFFD in place of
// each ill-formed part; NULL, blobs and non-finite numbers are null. Leaves no statement or
// transaction behind. Memory running out while the rows are gathered is the error "out of memory".
std::expected<std::string, std::string> query_text(Connection& conn, std::string_view sql,
                                                   const common::Json& params,
                                                   const QueryLimits& limits = {});

// `query_text`'s rows as a JSON value.
std::expected<common::Json, std::string> query(Connection& conn, std::string_view sql,
                                               const common::Json& params,
                                               const QueryLimits& limits = {});

}  // namespace db
