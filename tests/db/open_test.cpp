/*
 * Exercises the database layer on real SQLite files: how an archive is created, migrated or
 * refused when it is opened, then the wrappers for bulk writes, key-value rows, statements,
 * transactions and batches. Each test works in a temporary directory of its own. Old or damaged
 * archives are prepared over one connection in an inner scope, and db::open then runs on the same
 * directory once that scope has ended. Results are read back through small one-row query helpers,
 * so the checks see what SQLite holds and not only what a call returned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace {

int64_t scalar(db::Connection& conn, const std::string& sql) {
  auto stmt = db::Statement::prepare(conn, sql);
  EXPECT_TRUE(stmt) << stmt.error();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return stmt->column_int64(0);
}

// Like scalar, for text. The value is copied into a string because SQLite's column text does not
// outlive its statement, which is local here.
std::string text(db::Connection& conn, const std::string& sql) {
  auto stmt = db::Statement::prepare(conn, sql);
  EXPECT_TRUE(stmt) << stmt.error();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return std::string(stmt->column_text(0));
}

// The names come in table order, so the result also shows where a migration added its columns.
std::string article_columns(db::Connection& conn) {
  return text(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('articles')");
}

// A raw connection to archive.sqlite in `dir`, for setting up old files.
db::Connection raw(const std::filesystem::path& dir) {
  // SQLite creates a missing file but not a missing directory. A directory that already exists is
  // no error here.
  std::filesystem::create_directories(dir);
  sqlite3* handle = nullptr;
  sqlite3_open((dir / "archive.sqlite").c_str(), &handle);
  return db::Connection(handle);
}

// The statement is left open, without its closing parenthesis: each migration case appends either
// more columns or just ");".
const std::string V1_ARTICLES =
    "CREATE TABLE articles (id INTEGER PRIMARY KEY, title TEXT NOT NULL, type TEXT NOT NULL "
    "DEFAULT 'chabura', author_name TEXT, anonymous INTEGER NOT NULL DEFAULT 0, institution_id "
    "INTEGER, main_source TEXT, main_ref TEXT, masechta TEXT, daf_sort INTEGER, topics TEXT, "
    "summary TEXT, version INTEGER NOT NULL DEFAULT 1, responds_to INTEGER, date_hebrew TEXT, "
    "published_at TEXT, updated_at TEXT NOT NULL, views INTEGER NOT NULL DEFAULT 0, size INTEGER "
    "NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'published', body_html TEXT, body_text TEXT, "
    "body_updated_at TEXT";

// The three index columns stand last, which is also where ALTER TABLE puts them when they are
// added to a version 1 table. A new table and a migrated one can therefore be compared with the
// same list.
const std::string ALL_COLUMNS =
    "id,title,type,author_name,anonymous,institution_id,main_source,main_ref,masechta,daf_sort,"
    "topics,summary,version,responds_to,date_hebrew,published_at,updated_at,views,size,status,"
    "body_html,body_text,body_updated_at,index_title,index_meta,index_body";

// None of the three nested directories exists beforehand, so opening has to make the whole path as
// well as the file.
TEST(Open, CreatesWholeTreeAndSchema) {
  test::TempDir tmp;
  auto dir = tmp / "a" / "b" / "c";
  auto conn = db::open(dir);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), db::SCHEMA_VERSION);
  EXPECT_EQ(text(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(scalar(*conn, "PRAGMA journal_size_limit"), db::JOURNAL_SIZE_LIMIT);
  // SQLite reads a negative cache_size as KiB and a positive one as a number of pages, hence the
  // minus sign.
  EXPECT_EQ(scalar(*conn, "PRAGMA cache_size"), -db::WRITER_CACHE_KIB);
  EXPECT_EQ(scalar(*conn, "PRAGMA busy_timeout"), db::BUSY_TIMEOUT.count());
  // Ordering by rowid lists the objects as they were created. The first pattern drops the
  // full-text index's own side tables but keeps articles_fts itself: "_" matches exactly one
  // character, so the pattern needs at least 13 characters and that name has 12.
  EXPECT_EQ(text(*conn,
                 "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE name "
                 "NOT LIKE 'articles_fts_%' AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "institutions,articles,articles_published,articles_masechta,articles_responds_to,"
            "articles_stored,"
            "refs,refs_ref,refs_article,articles_fts,topics,abbreviations,kv,wanted,outbox,"
            "outbox_files,source_cache,chosen_articles,wanted_articles");
  EXPECT_EQ(article_columns(*conn), ALL_COLUMNS);
  // SQLite keeps the CREATE text as it was given, so this pins the tokenizer options: diacritics
  // are kept, and prefixes of one and two characters have indexes of their own.
  EXPECT_EQ(text(*conn, "SELECT sql FROM sqlite_schema WHERE name = 'articles_fts'"),
            "CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, article_id UNINDEXED, "
            "tokenize = 'unicode61 remove_diacritics 0', prefix = '1 2')");
  // The stored bodies are counted from their index, without reading the articles.
  auto plan = db::Statement::prepare(
      *conn, "EXPLAIN QUERY PLAN SELECT count(*) FROM articles WHERE body_html IS NOT NULL");
  ASSERT_TRUE(plan) << plan.error();
  // A failed step counts as "no row" here and as "a row" in the last check below, so an error
  // fails the test in both places.
  ASSERT_TRUE(plan->step().value_or(false));
  // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
  EXPECT_EQ(plan->column_text(3), "SCAN articles USING INDEX articles_stored");
  EXPECT_FALSE(plan->step().value_or(true));
}

// What each stored version becomes, and what the file looks like afterwards.
TEST(Open, MigratesByStoredVersion) {
  struct Case {
    std::string name;
    std::string setup;     // run on a raw connection before db::open
    int64_t want_version;  // the current version unless a later one is kept
    std::string want_columns;
  };
  // Only missing index columns are added, at the end. In the second case index_meta is already
  // there, so index_title and index_body follow it and the order differs from ALL_COLUMNS. For
  // version 99 the expected list is cut before ",index_title", which leaves the version 1 columns
  // as they were.
  const Case cases[] = {
      {"version 1 without index columns", V1_ARTICLES + "); PRAGMA user_version = 1;",
       db::SCHEMA_VERSION, ALL_COLUMNS},
      {"version 1 with some index columns",
       V1_ARTICLES + ", index_meta TEXT); PRAGMA user_version = 1;", db::SCHEMA_VERSION,
       "id,title,type,author_name,anonymous,institution_id,main_source,main_ref,masechta,"
       "daf_sort,topics,summary,version,responds_to,date_hebrew,published_at,updated_at,views,"
       "size,status,body_html,body_text,body_updated_at,index_meta,index_title,index_body"},
      {"version 4 from a full schema of the time",
       V1_ARTICLES + ", index_title TEXT, index_meta TEXT, index_body TEXT); "
                     "PRAGMA user_version = 4;",
       db::SCHEMA_VERSION, ALL_COLUMNS},
      {"version 2",
       V1_ARTICLES + ", index_title TEXT, index_meta TEXT, index_body TEXT); "
                     "PRAGMA user_version = 2;",
       db::SCHEMA_VERSION, ALL_COLUMNS},
      {"version -1", "PRAGMA user_version = -1;", db::SCHEMA_VERSION, ALL_COLUMNS},
      {"version -1 with an articles table",
       V1_ARTICLES + ", index_title TEXT, index_meta TEXT, index_body TEXT); "
                     "PRAGMA user_version = -1;",
       db::SCHEMA_VERSION, ALL_COLUMNS},
      {"a later version left alone", V1_ARTICLES + "); PRAGMA user_version = 99;", 99,
       ALL_COLUMNS.substr(0, ALL_COLUMNS.find(",index_title"))},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    {
      // The inner scope ends the raw connection before db::open works on the same file.
      auto conn = raw(tmp.path());
      ASSERT_TRUE(db::exec_batch(conn, c.setup)) << c.name;
    }
    auto conn = db::open(tmp.path());
    ASSERT_TRUE(conn) << c.name << ": " << conn.error();
    EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), c.want_version) << c.name;
    EXPECT_EQ(article_columns(*conn), c.want_columns) << c.name;
    // The file with version 99 holds just its articles table, so the later tables, index and views
    // are looked for only where a migration ran.
    if (c.want_version == db::SCHEMA_VERSION) {
      EXPECT_EQ(scalar(*conn,
                       "SELECT count(*) FROM sqlite_schema WHERE name IN "
                       "('wanted','outbox_files','source_cache','articles_fts','articles_stored',"
                       "'chosen_articles','wanted_articles')"),
                7)
          << c.name;
    }
  }
}

// Version 6 stored topic names as the site sent them. The migration trims them, as the writers now
// do, in the articles' lists, the followed topics and the site's list; names of white space alone
// go, and names that become one are one.
TEST(Open, TrimsStoredTopicNames) {
  test::TempDir tmp;
  {
    // The first open builds the current schema. Setting user_version back to 6 at the end of the
    // batch is what makes the second open migrate the rows.
    auto conn = db::open(tmp.path());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::exec_batch(
        *conn,
        "INSERT INTO articles (id, title, updated_at, topics) VALUES "
        "(1, 'a', 'u', '[\" חזקה \",\"  \",\"מיגו\",\"\u00a0ספק\u3000\"]'), "
        "(2, 'b', 'u', '[\"ספק\"]'), (3, 'c', 'u', NULL), (4, 'd', 'u', 'not json'), "
        "(5, 'e', 'u', '[\" \"]');"
        "INSERT INTO wanted (kind, value) VALUES ('topic', ' חזקה'), ('topic', 'חזקה'), "
        "('topic', '\t'), ('topic', 'ספק '), ('masechta', ' x ');"
        "INSERT INTO topics (name) VALUES (' חזקה'), ('חזקה\u3000'), (' '), ('מיגו');"
        "PRAGMA user_version = 6;"));
  }
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), db::SCHEMA_VERSION);
  // Row 1 loses its blank name and the no-break and ideographic spaces around another; row 5 is
  // left with an empty list, and text that is not JSON stays as it is. Without coalesce the NULL
  // of row 3 would make its whole entry NULL, and group_concat would skip it.
  EXPECT_EQ(
      text(*conn, "SELECT group_concat(id || ':' || coalesce(topics, 'NULL'), ' ') FROM articles"),
      "1:[\"חזקה\",\"מיגו\",\"ספק\"] 2:[\"ספק\"] 3:NULL 4:not json 5:[]");
  // Five rows become three: the two spellings of one topic merge and the tab alone goes. The
  // masechta value keeps its spaces, as only topics are trimmed.
  EXPECT_EQ(text(*conn,
                 "SELECT group_concat(kind || '=' || value, ',') FROM "
                 "(SELECT * FROM wanted ORDER BY kind, value)"),
            "masechta= x ,topic=חזקה,topic=ספק");
  EXPECT_EQ(
      text(*conn, "SELECT group_concat(name, ',') FROM (SELECT name FROM topics ORDER BY name)"),
      "חזקה,מיגו");
}

// When the stored version is already the current one, opening trusts it: a dropped table is
// neither noticed nor made again.
TEST(Open, CurrentVersionIsNotExamined) {
  test::TempDir tmp;
  {
    auto conn = db::open(tmp.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::exec_batch(*conn, "DROP TABLE wanted"));
  }
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn);
  // SQLite resolves table names while compiling, so the missing table shows at prepare, before any
  // step.
  auto stmt = db::Statement::prepare(*conn, "SELECT * FROM wanted");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error(), "no such table: wanted");
}

TEST(Open, Failures) {
  test::TempDir tmp;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // opens below.
  std::ofstream(tmp / "file") << "x";
  // A file where the data directory, or one of its parents, should be.
  const std::string not_dir =
      "בנתיב של תיקיית הנתונים יש קובץ במקום תיקייה: יש להעביר אותו או לשנות את שמו. ";
  auto under_file = db::open(tmp / "file");
  ASSERT_FALSE(under_file);
  // The system's text is wrapped in Unicode isolates (U+2068 and U+2069), which keep the
  // left-to-right English from disturbing the order of the Hebrew sentence around it.
  EXPECT_EQ(under_file.error(), not_dir + "(\u2068File exists (os error 17)\u2069)");
  auto below_file = db::open(tmp / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), not_dir + "(\u2068Not a directory (os error 20)\u2069)");

  // A data directory, or a parent of it, that is a symbolic link to nothing (its target gone) or
  // to itself: the path leads nowhere, and nothing is made at the link's target.
  const std::string nowhere =
      "הנתיב של תיקיית הנתונים מוביל למקום שאינו קיים: קישור סמלי בנתיב מצביע על מה שנמחק או "
      "הועבר. יש לתקן את הקישור או להסיר אותו. ";
  // The first argument is the target and the second the link; the target need not exist. The next
  // link names itself, so following it never ends and the system reports too many levels.
  std::filesystem::create_symlink(tmp / "gone", tmp / "dangling");
  std::filesystem::create_symlink(tmp / "loop", tmp / "loop");
  struct Case {
    std::filesystem::path dir;
    std::string want;
  };
  const Case links[] = {
      {tmp / "dangling", nowhere + "(\u2068No such file or directory (os error 2)\u2069)"},
      {tmp / "dangling" / "sub", nowhere + "(\u2068No such file or directory (os error 2)\u2069)"},
      {tmp / "loop", nowhere + "(\u2068Too many levels of symbolic links (os error 40)\u2069)"},
  };
  for (const auto& c : links) {
    auto opened = db::open(c.dir);
    ASSERT_FALSE(opened) << c.dir;
    EXPECT_EQ(opened.error(), c.want) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));

  // A directory where the database file should be.
  std::filesystem::create_directories(tmp / "d" / "archive.sqlite");
  // Here the data directory itself is fine, so the failure comes from SQLite, and the message ends
  // with the file's path.
  auto dir_file = db::open(tmp / "d");
  ASSERT_FALSE(dir_file);
  EXPECT_EQ(dir_file.error(),
            "unable to open database file: " + (tmp / "d" / "archive.sqlite").string());
}

// SQLite can read a name that starts with "file:" as a URI, with "?mode=ro" as an option for
// read-only access. The whole string must be taken as a plain directory name instead.
TEST(Open, RelativeDirectoryStartingWithFileScheme) {
  test::TempDir tmp;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto conn = db::open("file:x?mode=ro");
  // The working directory belongs to the whole process. It is restored before the assertion, which
  // returns from the test on failure and would leave later tests in a removed directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(std::filesystem::exists(tmp / "file:x?mode=ro" / "archive.sqlite"));
}

// While bulk writes run, a commit is not flushed on its own and the WAL file is copied back less
// often; their end restores the connection's settings, whatever they were.
TEST(BulkWrites, SetsAndRestores) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    std::string before;  // set on the connection first, or nothing
    int64_t synchronous;
    int64_t checkpoint;
  };
  // For synchronous, 2 is FULL, 1 is NORMAL and 0 is OFF. The first case takes the settings as
  // db::open leaves them; the second shows that the earlier values come back, not fixed defaults.
  const Case cases[] = {
      {"", 2, 1000},
      {"PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 7", 0, 7},
  };
  for (const auto& c : cases) {
    if (!c.before.empty()) {
      ASSERT_TRUE(db::exec_batch(*conn, c.before));
    }
    {
      auto bulk = db::BulkWrites::begin(*conn);
      ASSERT_TRUE(bulk) << bulk.error();
      // Moving must hand over the duty to restore: the bulk settings still hold after the move,
      // and both objects, the emptied one included, are destroyed at the end of this scope.
      auto moved = std::move(*bulk);
      EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), 1) << c.before;
      EXPECT_EQ(scalar(*conn, "PRAGMA wal_autocheckpoint"), db::BULK_CHECKPOINT_PAGES);
    }
    EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), c.synchronous) << c.before;
    EXPECT_EQ(scalar(*conn, "PRAGMA wal_autocheckpoint"), c.checkpoint) << c.before;
  }
}

TEST(Kv, GetAndSet) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(db::kv_get(*conn, "cursor"), std::nullopt);
  // Inserting a key and replacing its value both report 1.
  EXPECT_EQ(db::kv_set(*conn, "cursor", "a").value(), 1);
  EXPECT_EQ(db::kv_set(*conn, "cursor", "b").value(), 1);
  EXPECT_EQ(db::kv_get(*conn, "cursor"), "b");
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM kv WHERE key = 'cursor'"), 1);
  // Three stored values that are not readable text: NULL, a blob (even though its byte is the
  // digit 5) and text that is not valid UTF-8. Each reads as no value.
  ASSERT_TRUE(db::exec_batch(*conn,
                             "INSERT INTO kv VALUES ('null', NULL), ('blob', x'35'), ('bad', "
                             "CAST(x'ff' AS TEXT))"));
  for (auto key : {"null", "blob", "bad"}) EXPECT_EQ(db::kv_get(*conn, key), std::nullopt) << key;
  // A read that fails is the database's error, not "no value".
  ASSERT_TRUE(db::exec_batch(*conn, "ALTER TABLE kv RENAME TO kv_old"));
  EXPECT_EQ(db::kv_get(*conn, "cursor"), std::unexpected(std::string("no such table: kv")));
}

// A value that cannot be bound (SQLite leaves such a parameter NULL) fails its statement with
// SQLite's text, and nothing is written in its place; the statement binds and runs again after.
TEST(Statement, ValueThatCannotBeBoundFailsTheStatement) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::kv_set(*conn, "k", "stored"));
  ASSERT_TRUE(db::exec_batch(*conn, "CREATE TABLE b(data BLOB NOT NULL)"));
  // Lowers the longest string or blob for this connection alone, so the 101 bytes used below are
  // one too many.
  sqlite3_limit(conn->get(), SQLITE_LIMIT_LENGTH, 100);
  auto set = db::kv_set(*conn, "k", std::string(101, 'x'));
  EXPECT_EQ(set ? "written" : set.error(), "string or blob too big");
  EXPECT_EQ(db::kv_get(*conn, "k"), "stored");

  auto insert = db::Statement::prepare(*conn, "INSERT INTO b (data) VALUES (?)");
  ASSERT_TRUE(insert);
  auto ran = insert->bind_blob(1, std::string(101, 'x')).run();
  EXPECT_EQ(ran ? "written" : ran.error(), "string or blob too big");
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes before the next value.
  insert->reset();
  // A default string_view has a null data pointer, which sqlite3_bind_blob would bind as NULL. The
  // column is NOT NULL, so that would fail the insert.
  ran = insert->bind_blob(1, std::string_view()).run();  // empty, not NULL
  EXPECT_EQ(ran ? "written" : ran.error(), "written");
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM b WHERE data = x''"), 1);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn);
  {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    // The write goes through the connection, not through tx: a SQLite transaction covers
    // everything its connection does. Leaving the scope without a commit undoes it.
    ASSERT_TRUE(db::kv_set(*conn, "a", "1"));
  }
  EXPECT_EQ(db::kv_get(*conn, "a"), std::nullopt);
  {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(db::kv_set(*conn, "a", "2"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db::kv_get(*conn, "a"), "2");
}

TEST(Batch, ReportsTheFailingStatementAndItsOffset) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn);
  auto failed = db::exec_batch(*conn, "CREATE TABLE x(a); SELEC 1; CREATE TABLE y(b);");
  ASSERT_FALSE(failed);
  // The offset counts from the start of the text still to be run, not of the whole batch. What
  // remains after the first semicolon begins with a space, so SELEC stands at 1.
  EXPECT_EQ(failed.error(),
            "near \"SELEC\": syntax error in  SELEC 1; CREATE TABLE y(b); at offset 1");
  // The batch is not atomic: x, created before the error, stays, and y is never reached.
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('x', 'y')"), 1);
}

}  // namespace
