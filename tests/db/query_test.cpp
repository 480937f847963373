#include <gtest/gtest.h>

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
      {"ATTACH 'other.sqlite' AS other", "[]", "too many attached databases - max 0"},
      {"VACUUM INTO 'copy.sqlite'", "[]", "too many attached databases - max 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql, c.params), c.want) << c.sql;
  EXPECT_FALSE(std::filesystem::exists(tmp / "copy.sqlite"));
  EXPECT_EQ(run("SELECT count(*) AS n FROM kv WHERE key = 'x'"), R"([{"n":0}])");
  EXPECT_EQ(run("PRAGMA user_version"), R"([{"user_version":4}])");
}

TEST_F(Query, LeavesNoTransactionOpen) {
  EXPECT_EQ(run("BEGIN"), "[]");
  EXPECT_TRUE(sqlite3_get_autocommit(conn.get()));
  // A writer can still commit, and the reader sees it at its next call.
  auto rw = db::open(tmp.path());
  ASSERT_TRUE(db::kv_set(*rw, "after", "1"));
  EXPECT_EQ(run("SELECT value FROM kv WHERE key = 'after'"), R"([{"value":"1"}])");
}

}  // namespace
