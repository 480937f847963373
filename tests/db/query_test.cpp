#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(rw) << rw.error();
    ASSERT_TRUE(
        db::exec_batch(*rw,
                       "CREATE TABLE t(key, value); INSERT INTO t VALUES ('blob', x'00ff'), "
                       "('inf', 9e999), ('bad', CAST(x'61ff62' AS TEXT)), ('real', 1.5)"));
    auto ro = db::open_read(tmp.path());
    ASSERT_TRUE(ro) << ro.error();
    conn = std::move(*ro);
  }

  // The rows as compact JSON text, or the error text.
  std::string run(const std::string& sql, const std::string& params = "[]") {
    auto rows = db::query(conn, sql, Json::parse(params));
    return rows ? common::compact(*rows) : rows.error();
  }

  test::TempDir tmp;
  db::Connection conn;
};

TEST_F(Query, RowsParametersAndErrors) {
  struct Case {
    const char* sql;
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1 AS b, 2 AS a", "[]", R"([{"a":2,"b":1}])"},
      {"SELECT 1 AS x, 2 AS x", "[]", R"([{"x":2}])"},
      {"SELECT 1 + 1, 'a' || 'b'", "[]", R"([{"'a' || 'b'":"ab","1 + 1":2}])"},
      {"SELECT 1 WHERE 0", "[]", "[]"},
      {"SELECT 1;", "[]", R"([{"1":1}])"},
      {"SELECT 1; -- done", "[]", R"([{"1":1}])"},
      {"SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e",
       R"([true, null, "x", [1, 2], {"b": 1, "a": 2}])",
       R"([{"a":1,"b":null,"c":"x","d":"[1,2]","e":"{\"a\":2,\"b\":1}"}])"},
      {"SELECT typeof(?) AS t, ? AS v", "[9223372036854775808, -9223372036854775808]",
       R"([{"t":"real","v":-9223372036854775808}])"},
      {"SELECT typeof(?1) AS a, typeof(?2) AS b", "[1.0, 100000000000000000000]",
       R"([{"a":"real","b":"real"}])"},
      {"SELECT ?2 AS v", R"(["a", "b"])", R"([{"v":"b"}])"},
      {"SELECT value FROM t WHERE key = ?", R"(["blob"])", R"([{"value":null}])"},
      {"SELECT value FROM t WHERE key = ?", R"(["inf"])", R"([{"value":null}])"},
      {"SELECT value FROM t WHERE key = ?", R"(["real"])", R"([{"value":1.5}])"},
      {"SELECT value FROM t WHERE key = ?", R"(["bad"])",
       "[{\"value\":\"a\xEF\xBF\xBD"
       "b\"}]"},
      {"SELECT 1", "[5]", "Wrong number of parameters passed to query. Got 1, needed 0"},
      {"SELECT ?", "[1, 2, 3]", "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?, ?", "[1]", "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"SELECT ?2", "[1]", "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"SELECT 1; SELECT 2", "[]", "Multiple statements provided"},
      {"SELECT 1; SELEC 2", "[]", "near \"SELEC\": syntax error in  SELEC 2 at offset 1"},
      {"SELEC 1", "[]", "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
      {"", "[]", "No SQL statement provided"},
      {"  -- nothing", "[]", "No SQL statement provided"},
      {"INSERT INTO kv VALUES ('x', 'y')", "[]", "attempt to write a readonly database"},
      {"DELETE FROM kv", "[]", "attempt to write a readonly database"},
      {"PRAGMA user_version = 9", "[]", "attempt to write a readonly database"},
      {"SELECT * FROM articles_fts WHERE articles_fts MATCH '\"'", "[]", "unterminated string"},
      {"ATTACH 'other.sqlite' AS other", "[]", "not authorized"},
      {"VACUUM INTO 'copy.sqlite'", "[]", "authorization denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql, c.params), c.want) << c.sql;
  EXPECT_FALSE(std::filesystem::exists(tmp / "copy.sqlite"));
  EXPECT_EQ(run("SELECT count(*) AS n FROM kv WHERE key = 'x'"), R"([{"n":0}])");
  EXPECT_EQ(run("PRAGMA user_version"),
            "[{\"user_version\":" + std::to_string(db::SCHEMA_VERSION) + "}]");
}

// The reply's text as it is written while the rows are read: keys in column order, texts escaped
// as the JSON library escapes them, numbers as it writes them.
TEST_F(Query, ReplyText) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1 AS b, 2 AS a", R"([{"b":1,"a":2}])"},
      {"SELECT 1 AS x, 2 AS x", R"([{"x":1,"x":2}])"},
      {"SELECT 1 AS \"a\"\"b\\\", NULL AS \"\"", R"([{"a\"b\\":1,"":null}])"},
      {"SELECT 1 WHERE 0", "[]"},
      {"SELECT char(0, 1, 8, 9, 10, 12, 13, 31, 32, 34, 92, 127) AS s",
       "[{\"s\":\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001f \\\"\\\\\x7f\"}]"},
      {"SELECT 'חזקה דמעיקרא' AS s, '' AS e", R"([{"s":"חזקה דמעיקרא","e":""}])"},
      {"SELECT key, value FROM t ORDER BY key",
       "[{\"key\":\"bad\",\"value\":\"a\xEF\xBF\xBD"
       "b\"},{\"key\":\"blob\",\"value\":null},{\"key\":\"inf\",\"value\":null},"
       "{\"key\":\"real\",\"value\":1.5}]"},
      {"SELECT -9223372036854775807 - 1 AS min, 0.1 AS f, 1e300 AS g",
       R"([{"min":-9223372036854775808,"f":0.1,"g":1e+300}])"},
  };
  for (const auto& c : cases) {
    auto text = db::query_text(conn, c.sql, Json::array());
    ASSERT_TRUE(text) << c.sql << ": " << text.error();
    EXPECT_EQ(*text, c.want) << c.sql;
  }
}

TEST_F(Query, LeavesNoTransactionOpen) {
  EXPECT_EQ(run("BEGIN"), "[]");
  EXPECT_TRUE(sqlite3_get_autocommit(conn.get()));
  // A writer can still commit, and the reader sees it at its next call.
  auto rw = db::open(tmp.path());
  ASSERT_TRUE(db::kv_set(*rw, "after", "1"));
  EXPECT_EQ(run("SELECT value FROM kv WHERE key = 'after'"), R"([{"value":"1"}])");
}

// What the page's SQL may not do to the connection: every statement here either fails or, when
// it is harmless, runs; afterwards the connection reads the archive as before, with its own
// settings, and the process-wide settings of SQLite are untouched.
TEST_F(Query, HostileStatementsLeaveTheConnectionAsItWas) {
  {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(db::exec_batch(*rw,
                               "INSERT INTO articles (id, title, updated_at) VALUES (1, 'a', 'u'), "
                               "(2, 'b', 'u')"));
  }
  const std::string articles = R"([{"id":1,"title":"a"},{"id":2,"title":"b"}])";
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"CREATE TEMP VIEW articles AS SELECT 999 AS id, 'HIJACKED' AS title", "not authorized"},
      {"CREATE TEMP TABLE articles (id, title)", "not authorized"},
      {"CREATE TEMP TABLE x AS SELECT * FROM kv", "not authorized"},
      {"CREATE TEMP TRIGGER x AFTER DELETE ON kv BEGIN SELECT 1; END", "not authorized"},
      {"CREATE VIRTUAL TABLE temp.x USING fts5(a)", "not authorized"},
      {"CREATE TABLE x (a)", "not authorized"},
      {"DROP TABLE kv", "not authorized"},
      {"PRAGMA busy_timeout = 0", "not authorized"},
      {"PRAGMA case_sensitive_like = 1", "not authorized"},
      {"PRAGMA cache_size = 1", "not authorized"},
      {"PRAGMA mmap_size = 0", "not authorized"},
      {"PRAGMA reverse_unordered_selects = 1", "not authorized"},
      {"PRAGMA temp_store_directory = '/'", "not authorized"},
      {"PRAGMA temp_store = MEMORY", "not authorized"},
      {"PRAGMA hard_heap_limit = 100000", "not authorized"},
      {"PRAGMA soft_heap_limit = 100000", "not authorized"},
      {"PRAGMA locking_mode = EXCLUSIVE", "not authorized"},
      {"PRAGMA query_only = 1", "not authorized"},
      {"PRAGMA journal_size_limit = -1", "not authorized"},
      {"PRAGMA temp.user_version = 5", "not authorized"},
      {"SELECT * FROM pragma_busy_timeout", "not authorized"},
      {"ATTACH ':memory:' AS m", "not authorized"},
      {"DETACH temp", "not authorized"},
      {"ANALYZE temp", "not authorized"},
      {"VACUUM", "authorization denied"},
      {"REINDEX", "not authorized"},
      // Writes to the archive file: refused by the file itself, with the text the page knows.
      {"UPDATE articles SET title = 'x'", "attempt to write a readonly database"},
      {"PRAGMA user_version = 9", "attempt to write a readonly database"},
      // Transactions end with the call.
      {"BEGIN EXCLUSIVE", "[]"},
      {"SAVEPOINT s", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.sql), c.want) << c.sql;
    EXPECT_EQ(run("SELECT id, title FROM articles"), articles) << c.sql;
  }
  EXPECT_EQ(run("SELECT 'a' LIKE 'A' AS ci, (SELECT count(*) FROM sqlite_temp_schema) AS temp"),
            R"([{"ci":1,"temp":0}])");
  // A writer still gets the file (no lock was kept), and the reader sees what it wrote.
  {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(db::kv_set(*rw, "after", "1"));
  }
  EXPECT_EQ(run("SELECT value FROM kv WHERE key = 'after'"), R"([{"value":"1"}])");

  // What the page reads besides tables: recursive queries, JSON and full-text functions, and the
  // reading pragmas.
  const Case reads[] = {
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
       "SELECT group_concat(x) AS g FROM c",
       R"([{"g":"1,2,3"}])"},
      {"SELECT value FROM json_each('[1,2]')", R"([{"value":1},{"value":2}])"},
      {"SELECT count(*) AS n FROM articles_fts WHERE articles_fts MATCH 'x*' "
       "ORDER BY bm25(articles_fts, 4.0, 1.0)",
       R"([{"n":0}])"},
      {"SELECT name FROM pragma_table_info('kv')", R"([{"name":"key"},{"name":"value"}])"},
      {"PRAGMA index_list(refs)", "refs_article"},
  };
  for (const auto& c : reads) {
    std::string got = run(c.sql);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.sql << ": " << got;
  }
  EXPECT_EQ(run("PRAGMA user_version"),
            "[{\"user_version\":" + std::to_string(db::SCHEMA_VERSION) + "}]");

  // The process-wide settings, and the connection's own, read behind the guard.
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_temp_directory, nullptr);
  sqlite3_set_authorizer(conn.get(), nullptr, nullptr);
  auto setting = [&](const char* pragma) {
    auto stmt = db::Statement::prepare(conn, std::string("PRAGMA ") + pragma);
    EXPECT_TRUE(stmt) << pragma;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << pragma;
    return std::string(stmt->column_text(0));
  };
  EXPECT_EQ(setting("busy_timeout"), "5000");
  EXPECT_EQ(setting("cache_size"), std::to_string(-db::READER_CACHE_KIB));
  EXPECT_EQ(setting("mmap_size"), std::to_string(db::READER_MMAP_SIZE));
  EXPECT_EQ(setting("journal_size_limit"), std::to_string(db::JOURNAL_SIZE_LIMIT));
  EXPECT_EQ(setting("locking_mode"), "normal");
  EXPECT_EQ(setting("query_only"), "0");
  EXPECT_EQ(setting("reverse_unordered_selects"), "0");
  EXPECT_EQ(setting("temp_store"), "0");
  EXPECT_TRUE(sqlite3_get_autocommit(conn.get()));
}

// Every pragma this SQLite knows, with a value and without: the page's SQL may read only the file's
// version, size and schema, and set nothing. A pragma let through by mistake would change the
// reader for the rest of the run (`PRAGMA automatic_index = 0` answers "[]" and stays set).
TEST_F(Query, EveryPragmaButTheReadingOnesIsRefused) {
  const std::set<std::string> schema = {"table_info", "table_xinfo", "index_list", "index_info",
                                        "index_xinfo"};
  const std::set<std::string> reading = {"user_version", "data_version", "page_count", "page_size",
                                         "freelist_count"};
  std::vector<std::string> names;
  {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(rw) << rw.error();
    auto list = db::Statement::prepare(*rw, "SELECT name FROM pragma_pragma_list ORDER BY name");
    ASSERT_TRUE(list) << list.error();
    for (;;) {
      auto row = list->step();
      ASSERT_TRUE(row) << row.error();
      if (!*row) break;
      names.emplace_back(list->column_text(0));
    }
  }
  // The walk reaches the pragmas a mistake would most likely let through.
  for (const char* name : {"automatic_index", "busy_timeout", "query_only", "table_list"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const auto& name : names) {
    bool schema_pragma = schema.contains(name);
    std::string set = run("PRAGMA " + name + " = 0");
    if (schema_pragma) {
      EXPECT_TRUE(set.starts_with("[")) << name << ": " << set;
    } else if (name == "user_version") {
      EXPECT_EQ(set, "attempt to write a readonly database");
    } else {
      EXPECT_EQ(set, "not authorized") << "PRAGMA " << name << " = 0";
    }
    std::string read = run("PRAGMA " + name);
    if (schema_pragma || reading.contains(name)) {
      EXPECT_TRUE(read.starts_with("[")) << name << ": " << read;
    } else {
      EXPECT_EQ(read, "not authorized") << "PRAGMA " << name;
    }
  }
}

// A statement that runs past its time budget (the page's calls have QUERY_TIME_BUDGET; a shorter
// one here) ends with SQLite's "interrupted", not long after the budget; the connection answers
// the next one at once.
TEST_F(Query, RunawayStatementEndsWithinItsBudget) {
  constexpr std::chrono::milliseconds budget{300};
  auto start = std::chrono::steady_clock::now();
  auto rows = db::query(conn,
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                        "SELECT count(*) FROM c",
                        Json::array(), {.time = budget});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "interrupted");
  EXPECT_GE(took, budget);
  // Without the interruption the statement never ends: any bound shows that it came, and a loaded
  // machine may delay the progress handler's turn.
  EXPECT_LT(took, budget + std::chrono::seconds(30));
  EXPECT_EQ(run("SELECT 1 AS a"), R"([{"a":1}])");
}

// One LIKE or GLOB comparison costs up to its text's length times its pattern's, and SQLite
// checks the time budget only between comparisons: a pattern longer than 1,000 bytes is refused
// before the comparison starts, so one comparison stays bounded.
TEST_F(Query, LongLikeAndGlobPatternsAreRefused) {
  const std::string too_complex = "LIKE or GLOB pattern too complex";
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT 'ab' LIKE printf('%.*c', 999, '%') || 'b' AS v", R"([{"v":1}])"},
      {"SELECT 'ab' LIKE printf('%.*c', 1000, '%') || 'b' AS v", too_complex},
      {"SELECT 'ab' GLOB printf('%.*c', 999, '*') || 'b' AS v", R"([{"v":1}])"},
      {"SELECT 'ab' GLOB printf('%.*c', 1000, '*') || 'b' AS v", too_complex},
      {"SELECT like(printf('%.*c', 1001, 'a'), 'a') AS v", too_complex},
      // Minutes of one comparison, refused at once.
      {"SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || 'b' AS v",
       too_complex},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
  EXPECT_EQ(run("SELECT 1 AS a"), R"([{"a":1}])");
}

// Rows beyond the reply's bound, or one value beyond it, end the call with an error instead of
// taking the process's memory.
TEST_F(Query, OversizedReplyIsAnError) {
  const std::string too_large = "query result too large";
  // Millions of small rows: the bound, or in a slow (sanitised) build the time budget, ends it.
  std::string endless =
      run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c");
  EXPECT_TRUE(endless == too_large || endless == "interrupted") << endless;
  EXPECT_EQ(
      run("SELECT length(zeroblob(?)) AS n", "[" + std::to_string(db::QUERY_REPLY_LIMIT + 1) + "]"),
      "string or blob too big");

  // Where the bound falls, with a bound of 1 MiB: its texts, and what holding each row costs.
  auto rows = [&](const std::string& sql) {
    auto got = db::query(conn, sql, Json::array(), {.reply = 1 << 20});
    return got ? std::to_string(got->size()) : got.error();
  };
  const std::string endless_rows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)";
  EXPECT_EQ(rows(endless_rows + " SELECT x FROM c"), too_large);
  EXPECT_EQ(rows(endless_rows + " SELECT x, printf('%.*c', 100000, 'y') AS pad FROM c"), too_large);
  EXPECT_EQ(rows(endless_rows + " SELECT x, printf('%.*c', 100000, 'y') AS pad FROM c LIMIT 10"),
            "10");
  EXPECT_EQ(rows(endless_rows + " SELECT x FROM c LIMIT 1000"), "1000");
  EXPECT_EQ(rows(endless_rows + " SELECT x FROM c LIMIT 10000"), too_large);

  // A few rows whose texts alone pass a bound of 16 KiB, though the rows themselves cost little:
  // long texts made on the fly, and the stored bodies of twenty articles (2,000 bytes each).
  {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(rw) << rw.error();
    ASSERT_TRUE(db::exec_batch(
        *rw, endless_rows + " INSERT INTO articles (id, title, updated_at, body_html) "
                            "SELECT x, 't', 'u', printf('%.*c', 2000, 'b') FROM c LIMIT 20"));
  }
  const std::string texts[] = {
      endless_rows + " SELECT printf('%.*c', 4000, 'y') AS text FROM c LIMIT 5",
      endless_rows + " SELECT x, printf('%.*c', 4000, char(1488)) AS text FROM c LIMIT 5",
      "SELECT id, body_html FROM articles",
      "SELECT body_html FROM articles WHERE body_html IS NOT NULL ORDER BY id DESC",
      "SELECT group_concat(body_html) AS bodies FROM articles",
  };
  for (const auto& sql : texts) {
    auto got = db::query(conn, sql, Json::array(), {.reply = 16 << 10});
    EXPECT_EQ(got ? std::to_string(got->size()) + " rows" : got.error(), too_large) << sql;
  }
}

// The process's resident memory in KiB: its peak since the last reset, or now.
int64_t resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// The reply's bound counts the text as it will be sent, escapes and U+FFFD included, and is
// checked as each value is added, so that a reply refused as too large has taken little more
// than the bound: a text whose escapes make it six times as long, a row of many such values,
// a text of bytes that are not UTF-8, each with a bound of 16 MiB.
TEST_F(Query, ReplyBoundCountsTheTextAsSent) {
  constexpr int64_t bound = 16 << 20;
  const std::string escaped = "replace(printf('%.*c', 4000000, 'x'), 'x', char(1))";
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"one escaped text", "SELECT " + escaped + " AS t"},
      {"many escaped columns",
       "SELECT v AS a, v AS b, v AS c, v AS d, v AS e, v AS f FROM "
       "(SELECT replace(printf('%.*c', 1000000, 'x'), 'x', char(1)) AS v)"},
      {"not UTF-8", "SELECT CAST(replace(hex(zeroblob(3000000)), '0', x'ff') AS TEXT) AS bad"},
  };
  for (const auto& c : cases) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const int64_t before = resident_kib("VmRSS:");
    auto got = db::query_text(conn, c.sql, Json::array(), {.reply = bound});
    [[maybe_unused]] const int64_t peak = resident_kib("VmHWM:") - before;
    EXPECT_EQ(got ? "a reply of " + std::to_string(got->size()) + " bytes" : got.error(),
              "query result too large")
        << c.name;
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed memory resident
    EXPECT_LT(peak * 1024, 2 * bound) << c.name;
#endif
  }
  // Under the bound, the same kinds of value are answered.
  auto small = db::query_text(conn, "SELECT char(1, 34) AS a, CAST(x'ff' AS TEXT) AS b",
                              Json::array(), {.reply = 1024});
  EXPECT_EQ(small.value_or(small.error()), "[{\"a\":\"\\u0001\\\"\",\"b\":\"\xEF\xBF\xBD\"}]");
}

}  // namespace

namespace {

// The rule of wanted bodies as the page reads it, through its read-only connection: the articles a
// `wanted` row covers (kept, of a followed tractate, with a followed topic), and the articles whose
// bodies belong on the computer under each download mode.
TEST(WantedViews, ReadThroughThePageConnection) {
  test::TempDir tmp;
  {
    auto rw = db::open(tmp.path());
    ASSERT_TRUE(rw) << rw.error();
    ASSERT_TRUE(db::exec_batch(
        *rw,
        "INSERT INTO articles (id, title, updated_at, masechta, topics, body_html) VALUES "
        "(1, 'a', 'u', 'ketubot', '[]', NULL), (2, 'b', 'u', 'gittin', '[\"חזקה\"]', NULL), "
        "(3, 'c', 'u', 'gittin', '[]', NULL), (4, 'd', 'u', NULL, '[]', '<p>x</p>'), "
        "(5, 'e', 'u', NULL, '[\"מיגו\"]', NULL), (10, 'f', 'u', NULL, '[]', NULL);"
        "INSERT INTO wanted (kind, value) VALUES ('masechta', 'ketubot'), ('topic', 'חזקה'), "
        "('article', '3'), ('article', '1'), ('topic', 'ספק'), ('masechta', 'shabbat');"));
  }
  struct Case {
    const char* mode;  // stored under `download`, or none
    const char* wanted;
  };
  const Case cases[] = {
      {nullptr, "1,2,3,4,5,10"},   {"all", "1,2,3,4,5,10"}, {"Chosen", "1,2,3,4,5,10"},
      {"chosen ", "1,2,3,4,5,10"}, {"chosen", "1,2,3,4"},
  };
  for (const auto& c : cases) {
    {
      auto rw = db::open(tmp.path());
      ASSERT_TRUE(rw) << rw.error();
      ASSERT_TRUE(db::exec_batch(*rw, "DELETE FROM kv"));
      if (c.mode) {
        ASSERT_TRUE(db::kv_set(*rw, db::KV_DOWNLOAD, c.mode));
      }
    }
    auto ro = db::open_read(tmp.path());
    ASSERT_TRUE(ro) << ro.error();
    auto ids = [&](const char* view) {
      auto rows = db::query(*ro,
                            std::string("SELECT group_concat(id) AS ids FROM (SELECT id FROM ") +
                                view + " ORDER BY id)",
                            Json::array());
      return rows ? (*rows)[0]["ids"].get<std::string>() : rows.error();
    };
    EXPECT_EQ(ids("chosen_articles"), "1,2,3") << (c.mode ? c.mode : "no mode");
    EXPECT_EQ(ids("wanted_articles"), c.wanted) << (c.mode ? c.mode : "no mode");
  }
}

}  // namespace
