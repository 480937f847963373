/*
 * Checks the database writers by storing rows through them and reading the tables back. The
 * fixture opens a database in its own temporary directory, two helpers build rows with fixed
 * contents, and most writes go through wrappers that turn a writer's failure into a test failure.
 * What was stored is then compared as JSON text, so a changed value, row or order shows. A body
 * needs its article's catalogue row first, so the tests write the catalogue row before they expect
 * a body to be stored. Cases in one table often build on the state left by the case before.
 */
#include "db/writers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace {

using db::CatalogWrite;
using test::exec;
using test::rows;

// Leaves author and institution unset, so a test that needs them sets them on the returned row.
// The index texts differ from the title on purpose: a full-text row built from the title instead
// of the index fields would show.
json::CatalogRow catalog_row(int64_t id, std::string updated_at) {
  json::CatalogRow row;
  row.id = id;
  row.title = "title " + std::to_string(id);
  row.type = "chabura";
  row.topics = {};
  row.version = 1;
  row.updated_at = std::move(updated_at);
  row.index = {"search title", "search meta"};
  return row;
}

// The texts of body_text and index_body differ, so a test can tell which of them reached the
// full-text row. A time stamp and references are the parts that tests vary.
json::BodyRow body_row(int64_t id, std::string updated_at, std::vector<json::Ref> refs = {}) {
  json::BodyRow row;
  row.id = id;
  row.updated_at = std::move(updated_at);
  row.body_html = "<p>body</p>";
  row.body_text = "body";
  row.refs = std::move(refs);
  row.index_body = "search body";
  return row;
}

// Gives each test its own empty database, because the test framework builds a new fixture object
// for each test. Ids and institution numbers can therefore start from 1 in each test.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open(dir.path());
    // A fatal failure here keeps the test body from running, so no test goes on with a connection
    // that was never opened.
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
  }

  // Writes a row with its full-text row at once. A failed write is reported with its error and
  // then counts as skipped_older, so the test goes on to its other checks.
  CatalogWrite upsert(const json::CatalogRow& row) {
    auto written = db::upsert_catalog(conn, row);
    EXPECT_TRUE(written) << written.error();
    return written.value_or(CatalogWrite::skipped_older);
  }

  // The row's type picks between this and the catalogue overload. False stands for a body that was
  // not written, be it for a missing article or an older time stamp; a failed write also gives
  // false, but is reported first.
  bool upsert(const json::BodyRow& row) {
    auto written = db::upsert_body(conn, row);
    EXPECT_TRUE(written) << written.error();
    return written.value_or(false);
  }

  // Declared before the connection, since members are destroyed in reverse order: the connection
  // must be gone before its directory is.
  test::TempDir dir;
  db::Connection conn;
};

// Which stored time stamps an incoming catalogue row replaces: equal or greater, byte by byte.
TEST_F(Writers, CatalogTimeStamps) {
  struct Case {
    std::string stored, incoming;
    CatalogWrite want;
  };
  // The last case turns on the sixth byte: '9' is greater than '1', so the stored "2024-9-01"
  // counts as newer than "2024-10-01" although October comes later.
  const Case cases[] = {
      {"2024-05-01", "2024-05-01", CatalogWrite::updated},
      {"2024-05-01", "2024-05-02", CatalogWrite::updated},
      {"2024-05-02", "2024-05-01", CatalogWrite::skipped_older},
      {"2024-05-01", "2024-05-01T00", CatalogWrite::updated},    // a proper prefix is older
      {"2024-9-01", "2024-10-01", CatalogWrite::skipped_older},  // bytes, not dates
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    // A new id for each case means the first write finds no stored row and is added, whatever its
    // time stamp. The id also makes the institution's name unique to the case.
    ++id;
    EXPECT_EQ(upsert(catalog_row(id, c.stored)), CatalogWrite::added);
    auto incoming = catalog_row(id, c.incoming);
    incoming.title = "new";
    incoming.institution = "ישיבה " + std::to_string(id);
    EXPECT_EQ(upsert(incoming), c.want) << c.stored << " / " << c.incoming;
    bool written = c.want == CatalogWrite::updated;
    // For the third case, id 3, the stored row must still hold "title 3" and "2024-05-02"; for the
    // first, id 1, the title becomes "new".
    EXPECT_EQ(rows(conn, "SELECT title, updated_at FROM articles WHERE id = " + std::to_string(id)),
              "[{\"title\":\"" + std::string(written ? "new" : "title " + std::to_string(id)) +
                  "\",\"updated_at\":\"" + (written ? c.incoming : c.stored) + "\"}]");
    // Nothing at all is written for an older row, not even its institution.
    EXPECT_EQ(rows(conn, "SELECT count(*) AS n FROM institutions WHERE name = 'ישיבה " +
                             std::to_string(id) + "'"),
              std::string("[{\"n\":") + (written ? "1" : "0") + "}]");
  }
}

// Tells absent values from empty ones. No author gives anonymous 1 and a NULL name, while an empty
// author gives anonymous 0 and an empty name. An empty institution is treated like none.
TEST_F(Writers, CatalogColumns) {
  auto anonymous = catalog_row(1, "u");
  auto named = catalog_row(2, "u");
  named.author = "";
  named.institution = "";
  named.topics = {"שבת", "a\"b"};
  named.daf_sort = 12;
  named.responds_to = 1;
  auto first = catalog_row(3, "u");
  first.author = "ר' משה";
  first.institution = "מיר";
  auto second = catalog_row(4, "u");
  second.institution = "מיר";
  for (const auto& row : {anonymous, named, first, second}) upsert(row);

  // The keys come back in alphabetical order, not in the order of the SELECT. The topics column
  // holds JSON as text, so it is escaped twice: the topic a"b is stored as "a\"b" and read back
  // with a further backslash before each quote and backslash.
  EXPECT_EQ(
      rows(conn,
           "SELECT id, author_name, anonymous, institution_id, topics, daf_sort, "
           "responds_to, main_source, summary, status FROM articles ORDER BY id"),
      R"([{"anonymous":1,"author_name":null,"daf_sort":null,"id":1,"institution_id":null,)"
      R"("main_source":null,"responds_to":null,"status":"published","summary":null,"topics":"[]"},)"
      R"({"anonymous":0,"author_name":"","daf_sort":12,"id":2,"institution_id":null,)"
      R"("main_source":null,"responds_to":1,"status":"published","summary":null,)"
      R"("topics":"[\"שבת\",\"a\\\"b\"]"},)"
      R"({"anonymous":0,"author_name":"ר' משה","daf_sort":null,"id":3,"institution_id":1,)"
      R"("main_source":null,"responds_to":null,"status":"published","summary":null,"topics":"[]"},)"
      R"({"anonymous":1,"author_name":null,"daf_sort":null,"id":4,"institution_id":1,)"
      R"("main_source":null,"responds_to":null,"status":"published","summary":null,"topics":"[]"}])");
  // Articles 3 and 4 name the same institution and share its one row; the empty name of article 2
  // made none.
  EXPECT_EQ(rows(conn, "SELECT id, name FROM institutions"), R"([{"id":1,"name":"מיר"}])");
}

// A topic name is stored without white space at its ends, and a name of white space alone not at
// all: in an article's list and in the site's list of topics.
TEST_F(Writers, TopicNamesAreTrimmed) {
  auto row = catalog_row(1, "u");
  // The no-break space and the ideographic space count as white space too. Of five names three
  // remain, in their given order.
  row.topics = {" חזקה ", "   ", "\u00a0ספק\u3000", "", "מיגו"};
  upsert(row);
  EXPECT_EQ(rows(conn, "SELECT topics FROM articles"),
            R"([{"topics":"[\"חזקה\",\"ספק\",\"מיגו\"]"}])");
  // Two of the names become equal only once trimmed, so duplicates have to be judged after
  // trimming: four names give two rows.
  json::Meta meta{{" חזקה", "חזקה ", "\t", "ספק"}, {}};
  ASSERT_TRUE(db::replace_meta(conn, meta));
  EXPECT_EQ(rows(conn, "SELECT name FROM topics ORDER BY name"),
            R"([{"name":"חזקה"},{"name":"ספק"}])");
}

// Every column of a catalogue row, read back after the row is added and after it is rewritten
// with other values: each field lands in its own column, on both paths of the upsert. The values
// all differ, so two columns swapped show.
TEST_F(Writers, EveryCatalogueColumn) {
  json::CatalogRow added;
  added.id = 7;
  added.title = "כותרת";
  added.type = "shiur";
  added.author = "ר' משה";
  added.institution = "ישיבת מיר";
  added.main_source = "בבא קמא";
  added.main_ref = "Bava Kamma 2a";
  added.masechta = "bava_kamma";
  added.daf_sort = 21;
  added.topics = {"שבת", "נזיקין"};
  added.summary = "תקציר";
  added.version = 3;
  added.responds_to = 5;
  added.date_hebrew = "א' בניסן תשפ\"ד";
  added.published_at = "2024-04-09";
  added.updated_at = "2024-04-10";
  added.views = 40;
  added.size = 900;
  added.index = {"כותרת לחיפוש", "מטא לחיפוש"};
  json::CatalogRow rewritten;
  // The same id with a later updated_at sends this row down the update path instead of adding a
  // second article.
  rewritten.id = 7;
  rewritten.title = "כותרת חדשה";
  rewritten.type = "chabura";
  rewritten.author = "הרב כהן";
  rewritten.institution = "פוניבז'";
  rewritten.main_source = "ברכות";
  rewritten.main_ref = "Berakhot 3b";
  rewritten.masechta = "berakhot";
  rewritten.daf_sort = 8;
  rewritten.topics = {"ברכות"};
  rewritten.summary = "תקציר חדש";
  rewritten.version = 4;
  rewritten.responds_to = 6;
  rewritten.date_hebrew = "ב' באייר תשפ\"ד";
  rewritten.published_at = "2024-05-10";
  rewritten.updated_at = "2024-05-11";
  rewritten.views = 41;
  rewritten.size = 901;
  rewritten.index = {"כותרת 2", "מטא 2"};

  struct Case {
    std::string column;
    std::string added, rewritten;  // the stored value as JSON
  };
  const Case cases[] = {
      {"id", "7", "7"},
      {"title", R"("כותרת")", R"("כותרת חדשה")"},
      {"type", R"("shiur")", R"("chabura")"},
      {"author_name", R"("ר' משה")", R"("הרב כהן")"},
      {"anonymous", "0", "0"},
      {"institution_id", "1", "2"},
      {"main_source", R"("בבא קמא")", R"("ברכות")"},
      {"main_ref", R"("Bava Kamma 2a")", R"("Berakhot 3b")"},
      {"masechta", R"("bava_kamma")", R"("berakhot")"},
      {"daf_sort", "21", "8"},
      {"topics", R"("[\"שבת\",\"נזיקין\"]")", R"("[\"ברכות\"]")"},
      {"summary", R"("תקציר")", R"("תקציר חדש")"},
      {"version", "3", "4"},
      {"responds_to", "5", "6"},
      {"date_hebrew", R"("א' בניסן תשפ\"ד")", R"("ב' באייר תשפ\"ד")"},
      {"published_at", R"("2024-04-09")", R"("2024-05-10")"},
      {"updated_at", R"("2024-04-10")", R"("2024-05-11")"},
      {"views", "40", "41"},
      {"size", "900", "901"},
      {"index_title", R"("כותרת לחיפוש")", R"("כותרת 2")"},
      {"index_meta", R"("מטא לחיפוש")", R"("מטא 2")"},
      // Not the catalogue's: left as they are.
      {"status", R"("published")", R"("published")"},
      {"body_html", "null", "null"},
      {"body_text", "null", "null"},
      {"body_updated_at", "null", "null"},
      {"index_body", "null", "null"},
  };
  // Reads one column as JSON, so the number 7 and the text "7" stay distinct and SQL NULL reads as
  // null. A failed query or a missing row gives "no row", which matches no expected value.
  auto stored = [&](const std::string& column) {
    auto got = db::query(conn, "SELECT " + column + " AS v FROM articles WHERE id = 7",
                         common::Json::array());
    return got && got->size() == 1 ? common::compact((*got)[0]["v"]) : "no row";
  };
  EXPECT_EQ(upsert(added), CatalogWrite::added);
  for (const auto& c : cases) EXPECT_EQ(stored(c.column), c.added) << c.column;
  EXPECT_EQ(upsert(rewritten), CatalogWrite::updated);
  for (const auto& c : cases) EXPECT_EQ(stored(c.column), c.rewritten) << c.column;
  // The rewrite adds the second institution and leaves the first, though no article points to it
  // now. Unused institutions go in remove_missing.
  EXPECT_EQ(rows(conn, "SELECT id, name FROM institutions ORDER BY id"),
            R"([{"id":1,"name":"ישיבת מיר"},{"id":2,"name":"פוניבז'"}])");
}

// The full-text row: one per article, rowid = article id, rebuilt from the stored row by every
// write, the body's half kept across catalogue rewrites.
TEST_F(Writers, FullTextRows) {
  upsert(catalog_row(5, "u1"));
  upsert(catalog_row(6, "u1"));
  // The full-text body is the meta text, a line feed and the body text. With no body stored yet,
  // it ends at the line feed.
  EXPECT_EQ(rows(conn, "SELECT rowid, article_id, title, body FROM articles_fts ORDER BY rowid"),
            R"([{"article_id":5,"body":"search meta\n","rowid":5,"title":"search title"},)"
            R"({"article_id":6,"body":"search meta\n","rowid":6,"title":"search title"}])");

  EXPECT_TRUE(upsert(body_row(5, "b1")));
  auto rewrite = catalog_row(5, "u2");
  rewrite.index = {"new title", "new meta"};
  EXPECT_EQ(upsert(rewrite), CatalogWrite::updated);
  EXPECT_EQ(rows(conn, "SELECT rowid, article_id, title, body FROM articles_fts WHERE rowid = 5"),
            R"([{"article_id":5,"body":"new meta\nsearch body","rowid":5,"title":"new title"}])");
  EXPECT_EQ(rows(conn, "SELECT body_html, body_updated_at, index_body FROM articles WHERE id = 5"),
            R"([{"body_html":"<p>body</p>","body_updated_at":"b1","index_body":"search body"}])");
  // Only article 5 has the word in its indexed text; article 6 still has no body, and the column's
  // name does not count as a match.
  EXPECT_EQ(rows(conn, "SELECT count(*) AS n FROM articles_fts WHERE articles_fts MATCH 'body'"),
            R"([{"n":1}])");

  // Deferred: the writers leave the full-text row to the caller's refresh_fts.
  auto deferred = catalog_row(6, "u2");
  deferred.index = {"deferred title", "deferred meta"};
  ASSERT_TRUE(db::upsert_catalog(conn, deferred, db::Fts::deferred));
  ASSERT_TRUE(db::upsert_body(conn, body_row(6, "b1"), db::Fts::deferred));
  // Both writes have reached the articles table by now, yet the full-text row still shows the old
  // texts. One refresh then picks up both halves.
  EXPECT_EQ(rows(conn, "SELECT title, body FROM articles_fts WHERE rowid = 6"),
            R"([{"body":"search meta\n","title":"search title"}])");
  ASSERT_TRUE(db::refresh_fts(conn, 6));
  EXPECT_EQ(rows(conn, "SELECT title, body FROM articles_fts WHERE rowid = 6"),
            R"([{"body":"deferred meta\nsearch body","title":"deferred title"}])");

  // A half that is NULL counts as empty: the other is still found. An id without an article gets
  // no row.
  exec(conn, "UPDATE articles SET index_meta = NULL WHERE id = 6");
  // Joining with NULL in SQL gives NULL, which would lose the body's half as well. The expected
  // text is the line feed followed by the body.
  ASSERT_TRUE(db::refresh_fts(conn, 6));
  ASSERT_TRUE(db::refresh_fts(conn, 99));
  EXPECT_EQ(rows(conn, "SELECT rowid, body FROM articles_fts ORDER BY rowid"),
            R"([{"body":"new meta\nsearch body","rowid":5},{"body":"\nsearch body","rowid":6}])");
  EXPECT_EQ(rows(conn,
                 "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'body:search' "
                 "ORDER BY rowid"),
            R"([{"rowid":5},{"rowid":6}])");
  EXPECT_EQ(rows(conn, "SELECT count(*) AS n FROM articles_fts"), R"([{"n":2}])");
}

TEST_F(Writers, Bodies) {
  upsert(catalog_row(1, "u"));
  json::Ref main{"Berakhot 2a", "ברכות ב.", 1};
  // An is_main of 7 shows that the number is stored as given, not reduced to 0 or 1. The missing
  // ref has to arrive as NULL.
  json::Ref other{std::nullopt, "רש\"י", 7};
  struct Case {
    json::BodyRow body;
    bool want;
    std::string refs;  // the article's references afterwards
  };
  // The order matters, as each case meets the references left by the one before. Positions count
  // from 0 in list order, and a repeated reference keeps a row of its own. An accepted body
  // replaces the whole list, so "b2" with no references empties it.
  const Case cases[] = {
      {body_row(2, "b1", {main}), false, "[]"},  // no catalogue row: nothing written
      {body_row(1, "b1", {main, other, other}), true,
       R"([{"is_main":1,"position":0,"ref":"Berakhot 2a","source_text":"ברכות ב."},)"
       R"({"is_main":7,"position":1,"ref":null,"source_text":"רש\"י"},)"
       R"({"is_main":7,"position":2,"ref":null,"source_text":"רש\"י"}])"},
      {body_row(1, "b0", {}), false,  // older than the stored body
       R"([{"is_main":1,"position":0,"ref":"Berakhot 2a","source_text":"ברכות ב."},)"
       R"({"is_main":7,"position":1,"ref":null,"source_text":"רש\"י"},)"
       R"({"is_main":7,"position":2,"ref":null,"source_text":"רש\"י"}])"},
      {body_row(1, "b1", {other}), true,  // an equal time stamp is written again
       R"([{"is_main":7,"position":0,"ref":null,"source_text":"רש\"י"}])"},
      {body_row(1, "b2", {}), true, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsert(c.body), c.want) << c.body.id << " " << c.body.updated_at;
    EXPECT_EQ(rows(conn, "SELECT ref, source_text, is_main, position FROM refs ORDER BY position"),
              c.refs)
        << c.body.updated_at;
  }
  EXPECT_EQ(rows(conn, "SELECT body_text, body_updated_at FROM articles"),
            R"([{"body_text":"body","body_updated_at":"b2"}])");
  EXPECT_EQ(rows(conn, "SELECT rowid FROM articles_fts"), R"([{"rowid":1}])");
}

TEST_F(Writers, StoredTimeStampOfAnotherType) {
  upsert(catalog_row(1, "u"));
  // TEXT affinity turns numbers into text, so only a blob can stand there.
  exec(conn, "UPDATE articles SET updated_at = x'00', body_updated_at = x'01' WHERE id = 1");
  // Calls the writer directly, because the fixture's wrapper would report the expected error as a
  // failure. The stored time stamp is read before it is compared, so a value that is not text ends
  // the write with an error naming the column.
  auto catalog = db::upsert_catalog(conn, catalog_row(1, "u"));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), "Invalid column type Blob at index: 0, name: updated_at");
  auto body = db::upsert_body(conn, body_row(1, "u"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Invalid column type Blob at index: 0, name: body_updated_at");
}

TEST_F(Writers, RemoveMissing) {
  // Each article gets its own institution, reference and full-text row, so the removal of one
  // article can be followed through all these tables.
  for (int64_t id : {1, 2, 3}) {
    auto row = catalog_row(id, "u");
    row.institution = "inst " + std::to_string(id);
    upsert(row);
    upsert(body_row(id, "b", {{std::nullopt, "s", 0}}));
  }
  // Names article 2, which the first case removes; the entry must outlast its article.
  exec(conn, "INSERT INTO wanted (kind, value) VALUES ('article', '2')");
  struct Case {
    std::vector<int64_t> keep;
    int64_t removed;
    std::string left;
    int institutions;
  };
  // The first list is unsorted, repeats 1 and names the unknown 99: articles 1 and 3 stay, and
  // only article 2 is counted as removed. An empty list keeps nothing, so the last case clears the
  // archive's articles.
  const Case cases[] = {
      {{3, 1, 1, 99}, 1, R"([{"id":1},{"id":3}])", 2},
      {{3}, 1, R"([{"id":3}])", 1},  // a second call on one connection empties `keep` first
      {{}, 1, "[]", 0},
  };
  for (const auto& c : cases) {
    auto removed = db::remove_missing(conn, c.keep);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(rows(conn, "SELECT id FROM articles ORDER BY id"), c.left);
    // The column is renamed to id so that the references and the full-text rows can be held to the
    // same expected text as the articles.
    EXPECT_EQ(rows(conn, "SELECT DISTINCT article_id AS id FROM refs ORDER BY 1"), c.left);
    EXPECT_EQ(rows(conn, "SELECT article_id AS id FROM articles_fts ORDER BY 1"), c.left);
    EXPECT_EQ(rows(conn, "SELECT count(*) AS n FROM institutions"),
              "[{\"n\":" + std::to_string(c.institutions) + "}]");
  }
  EXPECT_EQ(rows(conn, "SELECT kind, value FROM wanted"), R"([{"kind":"article","value":"2"}])");
}

TEST_F(Writers, ReplaceMeta) {
  // Duplicates are treated differently in the two lists: a repeated topic is stored once, while a
  // repeated abbreviation keeps both rows.
  json::Meta meta{{"שבת", "ברכות", "שבת"},
                  {{"רש\"י", "רבי שלמה יצחקי", "person"}, {"רש\"י", "רבי שלמה יצחקי", "person"}}};
  ASSERT_TRUE(db::replace_meta(conn, meta));
  EXPECT_EQ(rows(conn, "SELECT name FROM topics ORDER BY name"),
            R"([{"name":"ברכות"},{"name":"שבת"}])");
  EXPECT_EQ(rows(conn, "SELECT count(*) AS n, kind FROM abbreviations"),
            R"([{"kind":"person","n":2}])");
  // The new lists take the place of the stored ones and are not merged with them, so empty lists
  // leave both tables empty.
  ASSERT_TRUE(db::replace_meta(conn, json::Meta{}));
  EXPECT_EQ(rows(conn,
                 "SELECT (SELECT count(*) FROM topics) + (SELECT count(*) FROM "
                 "abbreviations) AS n"),
            R"([{"n":0}])");
}

}  // namespace
