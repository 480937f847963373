/*
 * Tests the build and the machine it runs on, giving each result as a name, a pass flag and a
 * text. run names the platform, probes Hebrew full-text search in an in-memory database, then
 * writes and deletes a scratch database in the given directory. A failure becomes the text of its
 * own check and does not stop the directory check; only the search probe is left out, when the
 * in-memory database does not open. to_json turns the results into records.
 */
#include "selftest/selftest.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "db/connection.hpp"

namespace selftest {

namespace {

#if defined(__linux__)
constexpr const char* OS_NAME = "linux";
#elif defined(__APPLE__)
constexpr const char* OS_NAME = "macos";
#else
constexpr const char* OS_NAME = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* ARCH_NAME = "x86_64";
#elif defined(__aarch64__)
constexpr const char* ARCH_NAME = "aarch64";
#else
constexpr const char* ARCH_NAME = "unknown";
#endif

// Rows 1 and 2 hold both words of the ranking query's subject, but only row 1 also has the second
// word that the count query asks for. Changing a row can change the count that fts_check expects.
constexpr const char* FTS_SAMPLE =
    "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 0');"
    "INSERT INTO t VALUES ('בגדר חזקה דמעיקרא נגד חזקת הגופ', 'איתא בגמ כתובות יב עב ויש לעיינ');"
    "INSERT INTO t VALUES ('ספק ספיקא', 'חזקה דמעיקרא חזקה דמעיקרא בבא מציעא כא');"
    "INSERT INTO t VALUES ('מיגו', 'אינו עניינ לכאנ');";

// SQLite's flags for both of the self-test's databases: read-write, created when missing, URI
// names allowed, no per-connection mutex. The scratch file also refuses a symbolic link, so a
// shared temporary directory cannot redirect the write.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::expected<db::Connection, std::string> open_db(const std::string& name, int extra_flags) {
  auto conn = db::connect(name, OPEN_FLAGS | extra_flags, std::chrono::milliseconds(5000));
  if (!conn) return std::unexpected(std::move(conn.error().text));
  return std::move(*conn);
}

// The check starts as failed, so every early return needs only to set the reason. `mem` must not
// yet have a table `t`, or the sample's CREATE fails.
Check fts_check(db::Connection& mem) {
  Check check{"FTS5 בעברית", false, {}};
  if (auto ok = db::exec_batch(mem, FTS_SAMPLE); !ok) {
    check.detail = ok.error();
    return check;
  }
  // Needs the exact first word and a word beginning with either form of the second. Row 1 alone
  // has both, so the count must be 1.
  auto count = db::Statement::prepare(
      mem, "SELECT count(*) FROM t WHERE t MATCH '\"חזקה\" AND (כתובות* OR בכתובות*)'");
  if (!count) {
    check.detail = count.error();
    return check;
  }
  auto counted = count->step();
  if (!counted) {
    check.detail = counted.error();
    return check;
  }
  if (!*counted) {
    check.detail = "Query returned no rows";
    return check;
  }
  int64_t n = count->column_int64(0);

  // bm25 gives smaller numbers to better matches, so ascending order puts the best first. A title
  // match weighs four times a body match.
  auto rank = db::Statement::prepare(mem,
                                     "SELECT rowid, bm25(t, 4.0, 1.0) FROM t WHERE t MATCH "
                                     "'דמעיקרא' ORDER BY bm25(t, 4.0, 1.0)");
  if (!rank) {
    check.detail = rank.error();
    return check;
  }
  std::string ranking;
  for (;;) {
    auto row = rank->step();
    if (!row) {
      check.detail = row.error();
      return check;
    }
    if (!*row) break;
    int type = rank->column_type(1);
    // Looked at before the value is read, since SQLite would silently turn a NULL into 0.0 and it
    // would pass for a score.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      check.detail = "Invalid column type at index 1";
      return check;
    }
    char score[64];
    std::snprintf(score, sizeof score, "%.6f", rank->column_double(1));
    if (!ranking.empty()) ranking += ' ';
    // Builds "rowid:score" pairs separated by spaces, best match first.
    ranking += std::to_string(rank->column_int64(0)) + ":" + score;
  }
  // The count alone decides. The ranking is shown but not compared, though an error while reading
  // it has already failed the check.
  check.ok = n == 1;
  check.detail = check.ok ? "דירוג " + ranking : "נמצאו " + std::to_string(n);
  return check;
}

Check directory_check(const std::filesystem::path& dir) {
  Check check{"תיקיית הנתונים", false, {}};
  if (auto made = common::create_dir_all(dir); !made) {
    check.detail = made.error();
    return check;
  }
  std::filesystem::path scratch = dir / "selftest.sqlite";
  // Declared outside the block so that a write error outlives the connection and the removal of
  // the file still runs.
  std::string failure;
  {
    auto conn = open_db(scratch.string(), SQLITE_OPEN_NOFOLLOW);
    if (!conn) {
      check.detail = conn.error();
      return check;
    }
    // IF NOT EXISTS lets a scratch file left by an interrupted run be used again.
    if (auto ok = db::exec_batch(*conn,
                                 "CREATE TABLE IF NOT EXISTS x(v); INSERT INTO x VALUES ('שלום');");
        !ok) {
      failure = ok.error();
    }
  }  // closed before it is removed
  // The scratch file goes whether the check passed or not, with a journal that a failed write left
  // (a full disk leaves an empty file and maybe a journal): the check leaves nothing behind.
  ::unlink((scratch.string() + "-journal").c_str());
  // The journal's removal is not checked, as there is usually none. A failure to remove the
  // database counts, but does not replace an earlier write error.
  if (::unlink(scratch.c_str()) != 0 && failure.empty()) failure = common::os_error(errno);
  if (!failure.empty()) {
    check.detail = failure;
    return check;
  }
  check.ok = true;
  // A path need not be valid UTF-8, but the detail goes into JSON text.
  check.detail = common::lossy_utf8(dir.string());
  return check;
}

}  // namespace

common::Record to_json(const Check& check) {
  common::Record out = common::Record::object();
  out["name"] = check.name;
  out["ok"] = check.ok;
  out["detail"] = check.detail;
  return out;
}

// Made an array at the start, so an empty list gives [] and not null.
common::Record to_json(const std::vector<Check>& checks) {
  common::Record out = common::Record::array();
  for (const auto& check : checks) out.push_back(to_json(check));
  return out;
}

std::vector<Check> run(const std::filesystem::path& dir) {
  std::vector<Check> checks;
  checks.push_back({"יעד הבנייה", true, std::string(OS_NAME) + "-" + ARCH_NAME});
  // An in-memory database belongs to its connection, so the search probe must use this one.
  auto mem = open_db(":memory:", 0);
  if (mem) {
    checks.push_back({"SQLite", true, std::string(db::sqlite_version())});
    checks.push_back(fts_check(*mem));
  } else {
    checks.push_back({"SQLite", false, mem.error()});
  }
  checks.push_back(directory_check(dir));
  return checks;
}

}  // namespace selftest
