#include "db/writers.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace db {

namespace {

// The writers run the same few statements once a row: each is prepared at its first use on the
// connection and kept.
std::expected<CachedStatement, std::string> prepare(Connection& conn, std::string_view sql) {
  return CachedStatement::prepare(conn, sql);
}

// Runs `sql` with the parameters that `bind` sets; gives the number of rows changed.
template <class Bind>
std::expected<int64_t, std::string> run(Connection& conn, std::string_view sql, Bind bind) {
  auto cached = prepare(conn, sql);
  if (!cached) return std::unexpected(cached.error());
  bind(**cached);
  return (*cached)->run();
}

void bind_optional(Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

// The error of reading a column as text when it holds another storage class.
std::string column_type_error(const Statement& stmt, int col, std::string_view name) {
  static constexpr const char* TYPES[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  return std::string("Invalid column type ") + TYPES[stmt.column_type(col)] +
         " at index: " + std::to_string(col) + ", name: " + std::string(name);
}

// The stored time stamp of article `id` in `column`: none when there is no such article (`found`
// false) or the column is NULL and `null_ok`.
struct Stored {
  bool found = false;
  std::optional<std::string> value;
};

std::expected<Stored, std::string> stored_stamp(Connection& conn, std::string_view sql,
                                                std::string_view column, int64_t id, bool null_ok) {
  auto cached = prepare(conn, sql);
  if (!cached) return std::unexpected(cached.error());
  Statement& stmt = **cached;
  stmt.bind(1, id);
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  Stored stored;
  if (!*row) return stored;
  stored.found = true;
  int type = stmt.column_type(0);
  if (type == SQLITE_TEXT) {
    stored.value = std::string(stmt.column_text(0));
  } else if (!(type == SQLITE_NULL && null_ok)) {
    return std::unexpected(column_type_error(stmt, 0, column));
  }
  return stored;
}

// The id of the institution called `name`, created when missing.
std::expected<int64_t, std::string> institution_id(Connection& conn, const std::string& name) {
  auto inserted = run(conn, "INSERT OR IGNORE INTO institutions (name) VALUES (?)",
                      [&](Statement& s) { s.bind(1, std::string_view(name)); });
  if (!inserted) return std::unexpected(inserted.error());
  auto cached = prepare(conn, "SELECT id FROM institutions WHERE name = ?");
  if (!cached) return std::unexpected(cached.error());
  Statement& stmt = **cached;
  stmt.bind(1, std::string_view(name));
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("Query returned no rows");
  return stmt.column_int64(0);
}

// An article's topics as stored: each name without white space at its ends, the page's trim, and
// no name that is white space alone; so that a topic is one and the same wherever it is named.
std::string topics_json(const std::vector<std::string>& topics) {
  common::Json list = common::Json::array();
  for (const auto& topic : topics) {
    std::string_view name = common::trim_blanks(topic);
    if (!name.empty()) list.push_back(std::string(name));
  }
  return common::compact(list);
}

// What a catalogue row's columns are written from: the record, the id of the institution it
// names (none when it names none) and its topics as stored.
struct CatalogValues {
  const json::CatalogRow& row;
  std::optional<int64_t> institution;
  std::string topics;
};

// A column of `articles` that the catalogue writes, and how its value is bound.
struct CatalogColumn {
  std::string_view name;
  void (*bind)(Statement& stmt, int index, const CatalogValues& values);
};

// The catalogue columns of `articles` that the writer fills: the upsert's column list, its
// parameters (by place in this table) and its update of a stored row are all made from this table.
// The body columns, index_body and status are not among them, so a catalogue rewrite leaves a
// stored body and its search text alone. A column added here is also one of schema.sql (with its
// migration step) and, unless it is a search text, of the page's article row (web/query.js).
constexpr std::array<CatalogColumn, 21> CATALOG_COLUMNS = {{
    {"id", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.id); }},
    {"title",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, std::string_view(v.row.title)); }},
    {"type",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, std::string_view(v.row.type)); }},
    {"author_name", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.author); }},
    // An empty author is not anonymous; an absent one is.
    {"anonymous",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, int64_t{v.row.author ? 0 : 1}); }},
    {"institution_id",
     [](Statement& s, int i, const CatalogValues& v) { bind_optional(s, i, v.institution); }},
    {"main_source",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.main_source); }},
    {"main_ref", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.main_ref); }},
    {"masechta", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.masechta); }},
    {"daf_sort",
     [](Statement& s, int i, const CatalogValues& v) { bind_optional(s, i, v.row.daf_sort); }},
    {"topics",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, std::string_view(v.topics)); }},
    {"summary", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.summary); }},
    {"version", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.version); }},
    {"responds_to",
     [](Statement& s, int i, const CatalogValues& v) { bind_optional(s, i, v.row.responds_to); }},
    {"date_hebrew",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.date_hebrew); }},
    {"published_at",
     [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.published_at); }},
    {"updated_at", [](Statement& s, int i,
                      const CatalogValues& v) { s.bind(i, std::string_view(v.row.updated_at)); }},
    {"views", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.views); }},
    {"size", [](Statement& s, int i, const CatalogValues& v) { s.bind(i, v.row.size); }},
    {"index_title", [](Statement& s, int i,
                       const CatalogValues& v) { s.bind(i, std::string_view(v.row.index.title)); }},
    {"index_meta", [](Statement& s, int i,
                      const CatalogValues& v) { s.bind(i, std::string_view(v.row.index.body)); }},
}};

// "INSERT INTO articles (id, title, ...) VALUES (?1, ?2, ...) ON CONFLICT(id) DO UPDATE SET
// title = excluded.title, ...", made once from CATALOG_COLUMNS.
const std::string& catalog_upsert_sql() {
  static const std::string sql = [] {
    std::string names, params, updates;
    for (size_t i = 0; i < CATALOG_COLUMNS.size(); ++i) {
      std::string_view name = CATALOG_COLUMNS[i].name;
      if (i > 0) {
        names += ", ";
        params += ", ";
      }
      names += name;
      params += "?" + std::to_string(i + 1);
      if (name == "id") continue;
      if (!updates.empty()) updates += ", ";
      updates += std::string(name) + " = excluded." + std::string(name);
    }
    return "INSERT INTO articles (" + names + ") VALUES (" + params +
           ") ON CONFLICT(id) DO UPDATE SET " + updates;
  }();
  return sql;
}

// The full-text rows of articles, built from their `articles` rows: rowid and article_id = the
// article id, title = index_title, body = index_meta, a line feed, then index_body. A half that is
// NULL counts as empty, so that the other is still found. Every full-text row of the archive is
// made by this one statement, with a condition on `articles` added to build some rows only.
constexpr std::string_view FTS_ROWS_SQL =
    "INSERT INTO articles_fts (rowid, title, body, article_id) SELECT id, index_title, "
    "coalesce(index_meta, '') || char(10) || coalesce(index_body, ''), id FROM articles";

}  // namespace

std::expected<CatalogWrite, std::string> upsert_catalog(Connection& conn,
                                                        const json::CatalogRow& row, Fts fts) {
  auto stored = stored_stamp(conn, "SELECT updated_at FROM articles WHERE id = ?", "updated_at",
                             row.id, false);
  if (!stored) return std::unexpected(stored.error());
  if (stored->found && *stored->value > row.updated_at) return CatalogWrite::skipped_older;

  std::optional<int64_t> institution;
  if (row.institution && !row.institution->empty()) {
    auto id = institution_id(conn, *row.institution);
    if (!id) return std::unexpected(id.error());
    institution = *id;
  }
  const CatalogValues values{row, institution, topics_json(row.topics)};
  auto cached = prepare(conn, catalog_upsert_sql());
  if (!cached) return std::unexpected(cached.error());
  for (size_t i = 0; i < CATALOG_COLUMNS.size(); ++i) {
    CATALOG_COLUMNS[i].bind(**cached, static_cast<int>(i + 1), values);
  }
  auto written = (*cached)->run();
  if (!written) return std::unexpected(written.error());
  if (fts == Fts::refresh) {
    if (auto refreshed = refresh_fts(conn, row.id); !refreshed) {
      return std::unexpected(refreshed.error());
    }
  }
  return stored->found ? CatalogWrite::updated : CatalogWrite::added;
}

std::expected<bool, std::string> upsert_body(Connection& conn, const json::BodyRow& row, Fts fts) {
  auto stored = stored_stamp(conn, "SELECT body_updated_at FROM articles WHERE id = ?",
                             "body_updated_at", row.id, true);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->found) return false;
  if (stored->value && *stored->value > row.updated_at) return false;

  // The body and its search text in one statement: the row, large once it holds a body, is
  // rewritten once rather than twice.
  auto result = run(conn,
                    "UPDATE articles SET body_html = ?2, body_text = ?3, body_updated_at = ?4, "
                    "index_body = ?5 WHERE id = ?1",
                    [&](Statement& s) {
                      s.bind(1, row.id).bind(2, std::string_view(row.body_html));
                      s.bind(3, std::string_view(row.body_text));
                      s.bind(4, std::string_view(row.updated_at));
                      s.bind(5, std::string_view(row.index_body));
                    });
  if (result) {
    result = run(conn, "DELETE FROM refs WHERE article_id = ?",
                 [&](Statement& s) { s.bind(1, row.id); });
  }
  for (size_t i = 0; result && i < row.refs.size(); ++i) {
    const json::Ref& ref = row.refs[i];
    result = run(conn,
                 "INSERT INTO refs (article_id, ref, source_text, is_main, position) VALUES (?1, "
                 "?2, ?3, ?4, ?5)",
                 [&](Statement& s) {
                   s.bind(1, row.id).bind(2, ref.ref).bind(3, std::string_view(ref.source_text));
                   s.bind(4, ref.is_main).bind(5, static_cast<int64_t>(i));
                 });
  }
  if (!result) return std::unexpected(result.error());
  if (fts == Fts::refresh) {
    if (auto refreshed = refresh_fts(conn, row.id); !refreshed) {
      return std::unexpected(refreshed.error());
    }
  }
  return true;
}

std::expected<void, std::string> replace_meta(Connection& conn, const json::Meta& meta) {
  auto result = run(conn, "DELETE FROM topics", [](Statement&) {});
  for (size_t i = 0; result && i < meta.topics.size(); ++i) {
    std::string_view name = common::trim_blanks(meta.topics[i]);
    if (name.empty()) continue;
    result = run(conn, "INSERT OR IGNORE INTO topics (name) VALUES (?)",
                 [&](Statement& s) { s.bind(1, name); });
  }
  if (result) result = run(conn, "DELETE FROM abbreviations", [](Statement&) {});
  for (size_t i = 0; result && i < meta.abbreviations.size(); ++i) {
    const json::Abbreviation& a = meta.abbreviations[i];
    result = run(conn, "INSERT INTO abbreviations (abbr, expansion, kind) VALUES (?1, ?2, ?3)",
                 [&](Statement& s) {
                   s.bind(1, std::string_view(a.abbr)).bind(2, std::string_view(a.expansion));
                   s.bind(3, std::string_view(a.kind));
                 });
  }
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<int64_t, std::string> remove_missing(Connection& conn,
                                                   const std::vector<int64_t>& ids) {
  if (auto keep = exec_batch(
          conn, "CREATE TEMP TABLE IF NOT EXISTS keep (id INTEGER PRIMARY KEY); DELETE FROM keep;");
      !keep) {
    return std::unexpected(keep.error());
  }
  std::expected<int64_t, std::string> result = 0;
  for (size_t i = 0; result && i < ids.size(); ++i) {
    result = run(conn, "INSERT OR IGNORE INTO keep (id) VALUES (?)",
                 [&](Statement& s) { s.bind(1, ids[i]); });
  }
  if (result) {
    result = run(conn, "DELETE FROM refs WHERE article_id NOT IN (SELECT id FROM keep)",
                 [](Statement&) {});
  }
  if (result) {
    result = run(conn, "DELETE FROM articles_fts WHERE rowid NOT IN (SELECT id FROM keep)",
                 [](Statement&) {});
  }
  auto removed = result ? run(conn, "DELETE FROM articles WHERE id NOT IN (SELECT id FROM keep)",
                              [](Statement&) {})
                        : result;
  if (!removed) return removed;
  result = run(conn,
               "DELETE FROM institutions WHERE id NOT IN (SELECT institution_id FROM articles "
               "WHERE institution_id IS NOT NULL)",
               [](Statement&) {});
  if (!result) return std::unexpected(result.error());
  return removed;
}

std::expected<void, std::string> refresh_fts(Connection& conn, int64_t id) {
  if (auto dropped = drop_fts(conn, id); !dropped) return dropped;
  static const std::string one = std::string(FTS_ROWS_SQL) + " WHERE id = ?";
  auto result = run(conn, one, [&](Statement& s) { s.bind(1, id); });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, std::string> refresh_fts(Connection& conn, std::vector<int64_t> ids) {
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (int64_t id : ids) {
    if (auto built = refresh_fts(conn, id); !built) return built;
  }
  return tx->commit();
}

std::expected<void, std::string> fill_fts(Connection& conn, std::string_view which) {
  return exec_batch(
      conn, std::string(FTS_ROWS_SQL) + (which.empty() ? "" : " WHERE ") + std::string(which));
}

std::expected<void, std::string> drop_fts(Connection& conn, int64_t id) {
  auto result =
      run(conn, "DELETE FROM articles_fts WHERE rowid = ?", [&](Statement& s) { s.bind(1, id); });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::vector<int64_t>, std::string> missing_fts(Connection& conn) {
  auto cached = prepare(conn,
                        "SELECT a.id FROM articles a WHERE NOT EXISTS (SELECT 1 FROM "
                        "articles_fts_docsize d WHERE d.id = a.id)");
  if (!cached) return std::unexpected(cached.error());
  Statement& stmt = **cached;
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt.column_int64(0));
  }
}

std::expected<void, std::string> rebuild_fts(Connection& conn) {
  std::string create;
  {
    auto stmt = Statement::prepare(
        conn, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'articles_fts'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("no such table: articles_fts");
    create = stmt->column_text(0);
  }
  if (auto made = exec_batch(conn, "DROP TABLE articles_fts; " + create); !made) return made;
  return fill_fts(conn);
}

std::expected<void, std::string> optimize_fts(Connection& conn) {
  auto merged = exec_batch(conn, "INSERT INTO articles_fts (articles_fts) VALUES ('optimize')");
  if (merged || sqlite3_extended_errcode(conn.get()) != SQLITE_CORRUPT_VTAB) return merged;
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto rebuilt = rebuild_fts(conn); !rebuilt) return rebuilt;
  return tx->commit();
}

}  // namespace db
