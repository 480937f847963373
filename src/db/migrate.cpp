#include "db/migrate.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "db/db.hpp"
#include "db/search_text.hpp"
#include "db/writers.hpp"

namespace db {

namespace {

// The tables and indexes of version 4 as they then stood (the full-text table aside, which the
// step to version 5 makes anew), each made only when missing: every migration begins with them,
// since files up to version 4 may lack any of them (those of versions 1 to 3 were made by scripts
// that lacked some, and a file of any version may have lost one). Kept as it was: later changes
// are steps of their own.
constexpr std::string_view VERSION_4_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS institutions (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS articles (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'chabura',
  author_name TEXT,
  anonymous INTEGER NOT NULL DEFAULT 0,
  institution_id INTEGER REFERENCES institutions(id),
  main_source TEXT,
  main_ref TEXT,
  masechta TEXT,
  daf_sort INTEGER,
  topics TEXT,
  summary TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  responds_to INTEGER,
  date_hebrew TEXT,
  published_at TEXT,
  updated_at TEXT NOT NULL,
  views INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'published',
  body_html TEXT,
  body_text TEXT,
  body_updated_at TEXT,
  index_title TEXT,
  index_meta TEXT,
  index_body TEXT
);
CREATE INDEX IF NOT EXISTS articles_published ON articles (published_at DESC);
CREATE INDEX IF NOT EXISTS articles_masechta ON articles (masechta, daf_sort);
CREATE INDEX IF NOT EXISTS articles_responds_to ON articles (responds_to);

CREATE TABLE IF NOT EXISTS refs (
  article_id INTEGER NOT NULL,
  ref TEXT,
  source_text TEXT NOT NULL,
  is_main INTEGER NOT NULL DEFAULT 0,
  position INTEGER
);
CREATE INDEX IF NOT EXISTS refs_ref ON refs (ref);
CREATE INDEX IF NOT EXISTS refs_article ON refs (article_id);

CREATE TABLE IF NOT EXISTS topics (
  name TEXT PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS abbreviations (
  abbr TEXT NOT NULL,
  expansion TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'abbr'
);

CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS wanted (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (kind, value)
);

CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  fields TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE TABLE IF NOT EXISTS outbox_files (
  outbox_id INTEGER NOT NULL REFERENCES outbox(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  data BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS source_cache (
  ref TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  fetched_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The search texts that the articles `which` (a condition on `articles`) lack, made from their own
// columns in the form the site gives them (search_text): the title half from the title; the
// catalogue half from the title, the author, the institution, the source and the summary; the
// body half from the stored body's text, when there is one. Texts an article has are kept.
std::expected<void, std::string> fill_search_texts(Connection& conn, std::string_view which) {
  auto function = SearchTextFunction::add(conn);
  if (!function) return std::unexpected(function.error());
  return exec_batch(
      conn,
      "UPDATE articles SET index_title = coalesce(index_title, search_text(title)), index_meta = "
      "coalesce(index_meta, search_text(title, author_name, (SELECT name FROM institutions i "
      "WHERE i.id = articles.institution_id), main_source, summary)), index_body = "
      "coalesce(index_body, search_text(body_text)) WHERE " +
          std::string(which));
}

// Articles whose search texts are missing: none from the site, or a body without its half.
constexpr std::string_view LACKING_SEARCH_TEXTS =
    "(index_title IS NULL OR index_meta IS NULL OR (index_body IS NULL AND body_text IS NOT NULL))";

// Version 4: the three index columns of `articles`, which version 1 lacks (or some of them, where
// an earlier migration stopped half-way): those missing are added, in their order, and filled
// from the articles' own columns. (The full-text rows are built from them at version 5.)
std::expected<void, std::string> index_columns(Connection& conn) {
  constexpr std::array<const char*, 3> columns = {"index_title", "index_meta", "index_body"};
  std::array<bool, 3> present{};
  auto info = Statement::prepare(conn, "SELECT name FROM pragma_table_info('articles')");
  if (!info) return std::unexpected(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    for (size_t i = 0; i < columns.size(); ++i) present[i] |= info->column_text(0) == columns[i];
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (present[i]) continue;
    std::string sql = std::string("ALTER TABLE articles ADD COLUMN ") + columns[i] + " TEXT;";
    if (auto ok = exec_batch(conn, sql); !ok) return ok;
  }
  return fill_search_texts(conn, LACKING_SEARCH_TEXTS);
}

// Version 5: the full-text table with the prefix index on one and two characters, each row keyed
// by its article id. Earlier tables lack the index and may key rows by any rowid (the article
// named by `article_id` alone): the table is made anew and filled from `articles`.
std::expected<void, std::string> fts_keyed_by_article(Connection& conn) {
  if (auto ok = exec_batch(conn,
                           "DROP TABLE IF EXISTS articles_fts; CREATE VIRTUAL TABLE articles_fts "
                           "USING fts5(title, body, article_id UNINDEXED, tokenize = 'unicode61 "
                           "remove_diacritics 0', prefix = '1 2');");
      !ok) {
    return ok;
  }
  return fill_fts(conn);
}

// Version 6: the index of the articles whose body is stored.
std::expected<void, std::string> stored_bodies_index(Connection& conn) {
  return exec_batch(conn,
                    "CREATE INDEX IF NOT EXISTS articles_stored ON articles (id) WHERE body_html "
                    "IS NOT NULL;");
}

// Version 7: topic names as the writers store them. Earlier files may hold names as the site sent
// them: each name loses the white space at its ends (BLANKS), in the articles' lists, the followed
// topics and the site's list; a name of white space alone goes, and names that become one are one.
// A list that is not a JSON array is left as it is.
std::expected<void, std::string> trim_topic_names(Connection& conn) {
  const std::string trim = "trim(value, '" + std::string(common::BLANKS) + "')";
  const std::string trim_name = "trim(name, '" + std::string(common::BLANKS) + "')";
  const std::string sql =
      "UPDATE articles SET topics = (SELECT json_group_array(name) FROM (SELECT " + trim +
      " AS name FROM json_each(articles.topics) ORDER BY key) WHERE name <> '') WHERE "
      "json_valid(topics) AND json_type(topics) = 'array' AND EXISTS (SELECT 1 FROM "
      "json_each(articles.topics) WHERE value <> " +
      trim + " OR " + trim + " = '');" + "DELETE FROM wanted WHERE kind = 'topic' AND " + trim +
      " = '';" + "UPDATE OR IGNORE wanted SET value = " + trim + " WHERE kind = 'topic';" +
      "DELETE FROM wanted WHERE kind = 'topic' AND value <> " + trim + ";" +
      "DELETE FROM topics WHERE " + trim_name + " = '';" +
      "UPDATE OR IGNORE topics SET name = " + trim_name + ";" +
      "DELETE FROM topics WHERE name <> " + trim_name + ";";
  return exec_batch(conn, sql);
}

// Version 8 brings the views of wanted bodies, which every migration makes (remake_views): the
// step itself has nothing to do.
std::expected<void, std::string> views_of_wanted_bodies(Connection&) { return {}; }

// Version 9: the search texts an earlier migration to version 4 left empty (it added the index
// columns without filling them), and the full-text rows built from them, which then held no word.
// The articles to mend are found among the full-text rows that hold no word, read from the index's
// table of row sizes (a few bytes a row) rather than from `articles`, whose search texts stand
// behind each stored body.
std::expected<void, std::string> mend_search_texts(Connection& conn) {
  const std::string lacking =
      "id IN (SELECT d.id FROM articles_fts_docsize d WHERE trim(hex(d.sz), '0') = '') AND " +
      std::string(LACKING_SEARCH_TEXTS);
  if (auto ok = exec_batch(conn,
                           "CREATE TEMP TABLE mended (id INTEGER PRIMARY KEY); INSERT INTO "
                           "mended SELECT id FROM articles WHERE " +
                               lacking);
      !ok) {
    return ok;
  }
  const std::string mended = "id IN (SELECT id FROM temp.mended)";
  if (auto ok = fill_search_texts(conn, mended); !ok) return ok;
  if (auto ok = exec_batch(conn,
                           "DELETE FROM articles_fts WHERE rowid IN (SELECT id FROM "
                           "temp.mended)");
      !ok) {
    return ok;
  }
  if (auto ok = fill_fts(conn, mended); !ok) return ok;
  return exec_batch(conn, "DROP TABLE temp.mended");
}

// One step of the schema's history: what brings a file of the version before to `version`.
struct Step {
  int64_t version;
  std::expected<void, std::string> (*run)(Connection& conn);
};

// Every version since the first, in order. Adding a version is adding a row (and SCHEMA_VERSION
// follows the last).
constexpr std::array<Step, 6> STEPS = {{
    {4, index_columns},
    {5, fts_keyed_by_article},
    {6, stored_bodies_index},
    {7, trim_topic_names},
    {8, views_of_wanted_bodies},
    {9, mend_search_texts},
}};
static_assert(STEPS.back().version == SCHEMA_VERSION);

// Drops the file's views and makes those of the schema script, read from a database in memory
// made with it: views hold no rows, so each is always as the script has it.
std::expected<void, std::string> remake_views(Connection& conn) {
  auto fresh = connect(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, BUSY_TIMEOUT);
  if (!fresh) return std::unexpected(fresh.error().text);
  if (auto ok = exec_batch(*fresh, SCHEMA_SQL); !ok) return ok;
  std::string sql;
  {
    auto old = Statement::prepare(conn, "SELECT name FROM sqlite_schema WHERE type = 'view'");
    if (!old) return std::unexpected(old.error());
    for (;;) {
      auto row = old->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string name(old->column_text(0));
      sql += "DROP VIEW \"" + name + "\";";
    }
  }
  auto views = Statement::prepare(
      *fresh, "SELECT sql FROM sqlite_schema WHERE type = 'view' ORDER BY rowid");
  if (!views) return std::unexpected(views.error());
  for (;;) {
    auto row = views->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    sql += std::string(views->column_text(0)) + ";";
  }
  return exec_batch(conn, sql);
}

}  // namespace

std::expected<void, std::string> migrate(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto version = read_int(conn, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version >= SCHEMA_VERSION) return tx->commit();

  auto objects = read_int(conn, "SELECT count(*) FROM sqlite_schema");
  if (!objects) return std::unexpected(objects.error());
  if (*objects == 0) {
    if (auto ok = exec_batch(conn, SCHEMA_SQL); !ok) return ok;
  } else {
    if (auto ok = exec_batch(conn, VERSION_4_TABLES); !ok) return ok;
    for (const Step& step : STEPS) {
      if (step.version <= *version) continue;
      if (auto ok = step.run(conn); !ok) return ok;
    }
    if (auto ok = remake_views(conn); !ok) return ok;
  }
  std::string version_set = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
  if (auto ok = exec_batch(conn, version_set); !ok) return ok;
  return tx->commit();
}

}  // namespace db
