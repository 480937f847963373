// The migration of older archive files (db/open.cpp), seen through what the archive's writers and
// searches find afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/search_text.hpp"
#include "db/writers.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace {

using test::exec;
using test::rows;

// A catalogue row of article `id` with its search texts.
json::CatalogRow catalog_row(int64_t id, std::string title, json::IndexRow index,
                             std::string updated_at = "2024-01-01") {
  json::CatalogRow row;
  row.id = id;
  row.title = std::move(title);
  row.type = "chabura";
  row.version = 1;
  row.updated_at = std::move(updated_at);
  row.index = std::move(index);
  return row;
}

// Articles with pointed Hebrew titles and bodies, written through the archive's own writers: their
// search texts are those the site would send, in the normalised form of search_text.
void write_articles(db::Connection& conn) {
  struct Article {
    int64_t id;
    std::string title;
    std::optional<std::string> author, summary, body;
  };
  const Article articles[] = {
      {1, "שָׁלוֹם עֲלֵיכֶם", "רב כהן", std::nullopt, "דין חֲזָקָה בִּכְתֻבּוֹת"},
      {2, "Shabbat 31A", std::nullopt, "סיכום קצר", std::nullopt},
      {3, "שֻׁלְחָן־עָרוּךְ", std::nullopt, std::nullopt, "מו״ק ודף"},
  };
  for (const auto& a : articles) {
    std::string meta = a.title;
    for (const auto& part : {a.author, a.summary}) {
      if (part) meta += " " + *part;
    }
    json::CatalogRow row =
        catalog_row(a.id, a.title, {db::search_text(a.title), db::search_text(meta)});
    row.author = a.author;
    row.summary = a.summary;
    ASSERT_TRUE(db::upsert_catalog(conn, row));
    if (!a.body) continue;
    json::BodyRow body;
    body.id = a.id;
    body.updated_at = "2024-01-01";
    body.body_html = "<p>" + *a.body + "</p>";
    body.body_text = *a.body;
    body.index_body = db::search_text(*a.body);
    ASSERT_TRUE(db::upsert_body(conn, body));
  }
}

// Which of those articles a word finds, as the page searches: the word in its normalised form,
// in one column of the full-text index.
struct Found {
  std::string match;  // "title:word" or "body:word"
  std::string ids;
};
const Found FOUND[] = {
    {"title:שלומ", R"([{"rowid":1}])"},    {"title:עליכמ", R"([{"rowid":1}])"},
    {"body:שלומ", R"([{"rowid":1}])"},     {"body:כהנ", R"([{"rowid":1}])"},
    {"body:חזקה", R"([{"rowid":1}])"},     {"body:בכתבות", R"([{"rowid":1}])"},
    {"title:shabbat", R"([{"rowid":2}])"}, {"title:31a", R"([{"rowid":2}])"},
    {"body:סיכומ", R"([{"rowid":2}])"},    {"title:שלחנ", R"([{"rowid":3}])"},
    {"title:ערוכ", R"([{"rowid":3}])"},    {"body:ערוכ", R"([{"rowid":3}])"},
    {"body:מוק", R"([{"rowid":3}])"},      {"body:ודפ", R"([{"rowid":3}])"},
};

void expect_found(db::Connection& conn, const Found& f) {
  auto got =
      db::query(conn, "SELECT rowid FROM articles_fts WHERE articles_fts MATCH ? ORDER BY rowid",
                common::Json::array({f.match}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(common::compact(*got), f.ids) << f.match;
}

// Makes in `dir` an archive file as version `version` (1 to 8) left it: a new archive, its rows
// written by `fill` (when given), with what each later version changed undone. Version 1 lacks the
// three index columns of `articles`; versions 1 to 4 have the full-text table without the prefix
// index; versions up to 5 lack the index of stored bodies, and versions up to 7 the views of wanted
// bodies.
void make_archive_of_version(const std::filesystem::path& dir, int version,
                             const std::function<void(db::Connection&)>& fill = {}) {
  auto conn = db::open(dir);
  ASSERT_TRUE(conn) << conn.error();
  if (fill) fill(*conn);
  std::string sql = version < 8 ? "DROP VIEW wanted_articles; DROP VIEW chosen_articles;" : "";
  if (version < 6) sql += "DROP INDEX articles_stored;";
  if (version < 5) {
    sql +=
        "DROP TABLE articles_fts; CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, "
        "article_id UNINDEXED, tokenize = 'unicode61 remove_diacritics 0');";
  }
  if (version == 1) {
    sql +=
        "ALTER TABLE articles DROP COLUMN index_body; ALTER TABLE articles DROP COLUMN "
        "index_meta; ALTER TABLE articles DROP COLUMN index_title;";
  }
  exec(*conn, sql + "PRAGMA user_version = " + std::to_string(version));
}

// The text of a schema statement with its layout made plain: runs of white space as one blank,
// none inside parentheses' edges nor before a comma.
std::string plain(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && out.back() != '(' && c != ')' && c != ',') out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Every object of the file's schema, by name: its type, table and statement (layout aside).
std::string schema_of(db::Connection& conn) {
  auto stmt = db::Statement::prepare(
      conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name");
  EXPECT_TRUE(stmt) << stmt.error();
  std::string out;
  while (stmt->step().value_or(false)) {
    out += std::string(stmt->column_text(0)) + " " + std::string(stmt->column_text(1)) + " on " +
           std::string(stmt->column_text(2)) + ": " + plain(stmt->column_text(3)) + "\n";
  }
  return out;
}

// A file of every earlier version, and the oldest as the first releases left it (an `articles`
// table and nothing else), reaches the schema of a new archive: the same tables with their columns
// in order, indexes, views and full-text table, statement for statement. A change to the schema
// script without a migration step to match fails here.
TEST(Migration, ReachesTheSchemaOfANewArchive) {
  test::TempDir fresh;
  auto made = db::open(fresh.path());
  ASSERT_TRUE(made) << made.error();
  const std::string want = schema_of(*made);
  ASSERT_NE(want.find("view wanted_articles"), std::string::npos) << want;

  for (int version = 0; version < db::SCHEMA_VERSION; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    test::TempDir dir;
    if (version == 0) {
      // The oldest file: the first `articles` table at version 1, without any other table.
      std::filesystem::create_directories(dir.path());
      sqlite3* handle = nullptr;
      sqlite3_open((dir / "archive.sqlite").c_str(), &handle);
      db::Connection raw(handle);
      exec(raw,
           "CREATE TABLE articles (id INTEGER PRIMARY KEY, title TEXT NOT NULL, type TEXT NOT "
           "NULL DEFAULT 'chabura', author_name TEXT, anonymous INTEGER NOT NULL DEFAULT 0, "
           "institution_id INTEGER REFERENCES institutions(id), main_source TEXT, main_ref TEXT, "
           "masechta TEXT, daf_sort INTEGER, topics TEXT, summary TEXT, version INTEGER NOT NULL "
           "DEFAULT 1, responds_to INTEGER, date_hebrew TEXT, published_at TEXT, updated_at TEXT "
           "NOT NULL, views INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, status "
           "TEXT NOT NULL DEFAULT 'published', body_html TEXT, body_text TEXT, body_updated_at "
           "TEXT); PRAGMA user_version = 1;");
    } else {
      make_archive_of_version(dir.path(), version);
    }
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(rows(*conn, "PRAGMA user_version"),
              "[{\"user_version\":" + std::to_string(db::SCHEMA_VERSION) + "}]");
    EXPECT_EQ(schema_of(*conn), want);
  }
}

// Archives of every version before the full-text rows were keyed by article, whose rows are keyed
// by rowids that are not their articles' ids (rows written in another order, as other writers
// may): the migration rebuilds the index with every row keyed by its article, so searches and
// later rewrites find the right row.
TEST(Migration, FullTextRowsAreKeyedByArticle) {
  for (int version : {1, 2, 3, 4}) {
    SCOPED_TRACE("version " + std::to_string(version));
    test::TempDir dir;
    bool indexed = version > 1;
    make_archive_of_version(dir.path(), version);
    {
      sqlite3* handle = nullptr;
      sqlite3_open((dir / "archive.sqlite").c_str(), &handle);
      db::Connection raw(handle);
      // The first row of the old full-text table belongs to article 2.
      exec(raw, indexed ? "INSERT INTO articles (id, title, updated_at, index_title, index_meta) "
                          "VALUES (1, 'a', 'u', 'alpha', 'one'), (2, 'b', 'u', 'beta', 'two')"
                        : "INSERT INTO articles (id, title, updated_at) VALUES (1, 'a', 'u'), "
                          "(2, 'b', 'u')");
      exec(raw,
           "INSERT INTO articles_fts (title, body, article_id) VALUES ('beta', 'two', 2), "
           "('alpha', 'one', 1)");
    }
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(rows(*conn, "PRAGMA user_version"),
              "[{\"user_version\":" + std::to_string(db::SCHEMA_VERSION) + "}]");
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
    // A rewrite of article 1 replaces article 1's row and leaves article 2's alone (at version 1,
    // its search title made from its title).
    ASSERT_TRUE(db::upsert_catalog(*conn, catalog_row(1, "title 1", {"gamma", "three"}, "v")));
    EXPECT_EQ(rows(*conn, "SELECT rowid, article_id, title FROM articles_fts ORDER BY rowid"),
              indexed ? R"([{"article_id":1,"rowid":1,"title":"gamma"},)"
                        R"({"article_id":2,"rowid":2,"title":"beta"}])"
                      : R"([{"article_id":1,"rowid":1,"title":"gamma"},)"
                        R"({"article_id":2,"rowid":2,"title":"b"}])");
    EXPECT_EQ(rows(*conn, "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'g*'"),
              R"([{"rowid":1}])");
  }
}

// A file of the first version holds titles and bodies but no search texts: the migration makes
// them from the articles' own columns, so every article is found by a word of its title, of its
// byline or summary, and of its body.
TEST(Migration, Version1ArticlesAreFoundByTheirWords) {
  test::TempDir dir;
  make_archive_of_version(dir.path(), 1, write_articles);
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  for (const auto& f : FOUND) expect_found(*conn, f);
  EXPECT_EQ(rows(*conn, "SELECT id, index_title, index_body FROM articles ORDER BY id"),
            R"([{"id":1,"index_body":"דינ חזקה בכתבות","index_title":"שלומ עליכמ"},)"
            R"({"id":2,"index_body":null,"index_title":"shabbat 31a"},)"
            R"({"id":3,"index_body":"מוק ודפ","index_title":"שלחנ ערוכ"}])");
}

// Archives that an earlier migration left with articles whose search texts are missing (and so
// whose full-text rows hold nothing) are mended at their next open: the missing texts are made
// from the articles' own columns and their full-text rows built again. Texts the site sent since
// are kept, also the body half of an article whose catalogue half is missing.
TEST(Migration, SearchTextsLeftEmptyAreMended) {
  test::TempDir dir;
  make_archive_of_version(dir.path(), 8, [](db::Connection& conn) {
    write_articles(conn);
    ASSERT_TRUE(db::upsert_catalog(conn, catalog_row(4, "other", {"siteword", "sitemeta"})));
    // Article 3's body came after the faulty migration, with its half of the search text.
    exec(conn,
         "UPDATE articles SET index_title = NULL, index_meta = NULL, index_body = NULL WHERE id "
         "IN (1, 2); UPDATE articles SET index_title = NULL, index_meta = NULL WHERE id = 3; "
         "DELETE FROM articles_fts WHERE rowid IN (1, 2, 3); INSERT INTO articles_fts (rowid, "
         "title, body, article_id) SELECT id, index_title, index_meta || char(10) || "
         "coalesce(index_body, ''), id FROM articles WHERE id IN (1, 2, 3)");
  });
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  for (const auto& f : FOUND) expect_found(*conn, f);
  expect_found(*conn, {"title:siteword", R"([{"rowid":4}])"});
  expect_found(*conn, {"body:sitemeta", R"([{"rowid":4}])"});
  expect_found(*conn, {"other", "[]"});
  EXPECT_EQ(rows(*conn, "SELECT count(*) AS n FROM articles_fts"), R"([{"n":4}])");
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
  EXPECT_EQ(rows(*conn, "PRAGMA user_version"),
            "[{\"user_version\":" + std::to_string(db::SCHEMA_VERSION) + "}]");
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
