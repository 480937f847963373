// The migration of older archive files (db/open.cpp), seen through what the archive's writers and
// searches find afterwards.
#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "pack/writers.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace {

using test::exec;
using test::rows;

// Archives of every earlier schema version whose full-text rows are keyed by rowids that are not
// their articles' ids (rows written in another order, as other writers may): the migration
// rebuilds the index with every row keyed by its article, so searches and later rewrites find
// the right row.
TEST(Migration, FullTextRowsAreKeyedByArticle) {
  const std::string old_fts =
      "CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, article_id UNINDEXED, "
      "tokenize = 'unicode61 remove_diacritics 0');";
  const std::string v1_articles =
      "CREATE TABLE articles (id INTEGER PRIMARY KEY, title TEXT NOT NULL, type TEXT NOT NULL "
      "DEFAULT 'chabura', author_name TEXT, anonymous INTEGER NOT NULL DEFAULT 0, institution_id "
      "INTEGER, main_source TEXT, main_ref TEXT, masechta TEXT, daf_sort INTEGER, topics TEXT, "
      "summary TEXT, version INTEGER NOT NULL DEFAULT 1, responds_to INTEGER, date_hebrew TEXT, "
      "published_at TEXT, updated_at TEXT NOT NULL, views INTEGER NOT NULL DEFAULT 0, size "
      "INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'published', body_html TEXT, "
      "body_text TEXT, body_updated_at TEXT);";
  for (int version : {1, 2, 3, 4}) {
    SCOPED_TRACE("version " + std::to_string(version));
    test::TempDir dir;
    bool indexed = version > 1;
    {
      sqlite3* handle = nullptr;
      sqlite3_open((dir / "archive.sqlite").c_str(), &handle);
      db::Connection raw(handle);
      // The old file: its own articles table (without the index columns at version 1) and the
      // full-text table of versions 1 to 4, whose first row belongs to article 2.
      exec(raw, old_fts + (version == 1 ? v1_articles : ""));
      std::string schema(db::SCHEMA_SQL);
      if (version == 1) {
        exec(raw, schema.substr(0, schema.find("CREATE INDEX")));
      }
      exec(raw, schema);
      exec(raw, indexed ? "INSERT INTO articles (id, title, updated_at, index_title, index_meta) "
                          "VALUES (1, 'a', 'u', 'alpha', 'one'), (2, 'b', 'u', 'beta', 'two')"
                        : "INSERT INTO articles (id, title, updated_at) VALUES (1, 'a', 'u'), "
                          "(2, 'b', 'u')");
      exec(raw,
           "INSERT INTO articles_fts (title, body, article_id) VALUES ('beta', 'two', 2), "
           "('alpha', 'one', 1); PRAGMA user_version = " +
               std::to_string(version));
    }
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(rows(*conn, "PRAGMA user_version"), R"([{"user_version":7}])");
    EXPECT_EQ(rows(*conn, "SELECT rowid, article_id FROM articles_fts ORDER BY rowid"),
              R"([{"article_id":1,"rowid":1},{"article_id":2,"rowid":2}])");
    EXPECT_EQ(rows(*conn, "SELECT sql FROM sqlite_schema WHERE name = 'articles_fts'"),
              R"x([{"sql":"CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, article_id )x"
              R"x(UNINDEXED, tokenize = 'unicode61 remove_diacritics 0', prefix = '1 2')"}])x");
    if (indexed) {
      EXPECT_EQ(rows(*conn, "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'alpha'"),
                R"([{"rowid":1}])");
      EXPECT_EQ(rows(*conn, "SELECT rowid, body FROM articles_fts WHERE articles_fts MATCH 'b*'"),
                R"([{"body":"two\n","rowid":2}])");
    }
    // A rewrite of article 1 replaces article 1's row and leaves article 2's alone.
    json::CatalogRow row;
    row.id = 1;
    row.title = "title 1";
    row.type = "chabura";
    row.version = 1;
    row.updated_at = "v";
    row.index = {"gamma", "three"};
    ASSERT_TRUE(pack::upsert_catalog(*conn, row));
    EXPECT_EQ(rows(*conn, "SELECT rowid, article_id, title FROM articles_fts ORDER BY rowid"),
              indexed ? R"([{"article_id":1,"rowid":1,"title":"gamma"},)"
                        R"({"article_id":2,"rowid":2,"title":"beta"}])"
                      : R"([{"article_id":1,"rowid":1,"title":"gamma"},)"
                        R"({"article_id":2,"rowid":2,"title":null}])");
    EXPECT_EQ(rows(*conn, "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'g*'"),
              R"([{"rowid":1}])");
  }
}

// A version-5 file gains the index of stored bodies; its full-text table, already in the current
// form, is left as it is rather than made anew.
TEST(Migration, Version5GainsTheStoredBodiesIndex) {
  test::TempDir dir;
  {
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn);
    exec(*conn,
         "DROP INDEX articles_stored; PRAGMA user_version = 5; INSERT INTO articles_fts (rowid, "
         "title, body, article_id) VALUES (7, 'x', 'y', 1)");
  }
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(rows(*conn, "PRAGMA user_version"), R"([{"user_version":7}])");
  EXPECT_EQ(
      rows(*conn, "SELECT sql FROM sqlite_schema WHERE name = 'articles_stored'"),
      R"([{"sql":"CREATE INDEX articles_stored ON articles (id) WHERE body_html IS NOT NULL"}])");
  EXPECT_EQ(rows(*conn, "SELECT rowid, article_id FROM articles_fts"),
            R"([{"article_id":1,"rowid":7}])");
}

// A file at the current version is not examined: its full-text table stays as it is.
TEST(Migration, CurrentVersionIsLeftAlone) {
  test::TempDir dir;
  {
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn);
    exec(*conn,
         "INSERT INTO articles_fts (rowid, title, body, article_id) VALUES (7, 'x', 'y', 1)");
  }
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(rows(*conn, "SELECT rowid, article_id FROM articles_fts"),
            R"([{"article_id":1,"rowid":7}])");
}

}  // namespace
