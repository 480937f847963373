// What a synchronisation leaves in the archive: what an import of the same content leaves, and
// every article searchable, also after a run that was interrupted or killed.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pack/import.hpp"
#include "support/packs.hpp"
#include "support/wait.hpp"
#include "support/watchdog.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace sync_fixture;
using namespace std::chrono_literals;

// Content that the site serves and a pack carries alike.
struct Content {
  std::string cursor;
  Json rows;  // catalogue rows
  Json bodies;
  std::vector<int64_t> ids;
  Json meta;
};

// A synchronisation leaves the archive that an import of the same content leaves: catalogue
// rows, bodies, references, full-text rows, institutions, topics, abbreviations and cursor; on
// an empty archive (article 5 has no body on the site), then with rows changed (2 without a new
// body, 3 with one), added (6, no body) and removed (5).
TEST_F(SyncTest, LeavesWhatAnImportOfTheSameContentLeaves) {
  VELMORIN_NEED_SIGNING_KEY();
  auto row = [](int64_t id, const std::string& stamp, const std::string& meta) {
    Json r = catalog_row(id, stamp, "2024-0" + std::to_string(id) + "-01", "berakhot", {"שבת"});
    r["author"] = "הרב " + std::to_string(id);
    r["institution"] = id % 2 ? "ישיבת מיר" : "פוניבז'";
    r["index"]["body"] = meta;
    return r;
  };
  const Content rounds[] = {
      {"c1",
       Json::array({row(1, "2024-01-01", "מטא 1"), row(2, "2024-01-01", "מטא 2"),
                    row(3, "2024-01-01", "מטא 3"), row(4, "2024-01-01", "מטא 4"),
                    row(5, "2024-01-01", "מטא 5")}),
       Json::array({test::body_row(1, "2024-01-01"), test::body_row(2, "2024-01-01"),
                    test::body_row(3, "2024-01-01"), test::body_row(4, "2024-01-01")}),
       {1, 2, 3, 4, 5},
       Json{{"topics", {"שבת"}}, {"abbreviations", Json::array()}}},
      {"c2",
       Json::array({row(2, "2024-02-01", "מטא חדש 2"), row(3, "2024-02-01", "מטא חדש 3"),
                    row(6, "2024-02-01", "מטא 6")}),
       Json::array({test::body_row(2, "2024-02-01"), test::body_row(3, "2024-02-01")}),
       {1, 2, 3, 4, 6},
       Json{{"topics", {"שבת", "ברכות"}},
            {"abbreviations",
             {{{"abbr", "רש\"י"}, {"expansion", "רבי שלמה יצחקי"}, {"kind", "a"}}}}}},
  };
  test::TempDir imported_dir;
  auto imported = db::open(imported_dir.path());
  ASSERT_TRUE(imported) << imported.error();
  auto rows = [](db::Connection& c, const char* sql) {
    auto got = db::query(c, sql, Json::array());
    return got ? common::compact(*got) : got.error();
  };
  for (const auto& content : rounds) {
    Json pack{{"format", "velmorin-pack"}, {"version", 2},        {"created", "x"},
              {"cursor", content.cursor},  {"ids", content.ids},  {"catalog", content.rows},
              {"bodies", content.bodies},  {"meta", content.meta}};
    auto done = pack::import(*imported, test::make_pack(common::compact(pack)), {});
    ASSERT_TRUE(done) << done.error();

    site.reset();
    site.route_path("GET", "/api/sync/catalog",
                    catalog(2, content.cursor, content.rows, content.ids));
    site.route("GET", "/api/sync/meta", answer(200, content.meta.dump()));
    site.route_path("GET", "/api/sync/bodies", answer(200, Json{{"rows", content.bodies}}.dump()));
    ASSERT_EQ(run().substr(0, 1), "{");
    for (const char* sql :
         {"SELECT * FROM articles ORDER BY id", "SELECT * FROM refs ORDER BY article_id, position",
          "SELECT rowid, title, body, article_id FROM articles_fts ORDER BY rowid",
          "SELECT * FROM institutions ORDER BY id", "SELECT * FROM topics ORDER BY name",
          "SELECT * FROM abbreviations", "SELECT value FROM kv WHERE key = 'cursor'"}) {
      EXPECT_EQ(rows(conn, sql), rows(*imported, sql)) << content.cursor << ": " << sql;
    }
  }
}

// Whether the archive search finds article `id` by `text` (as the page's search sends it).
std::string found_by(db::Connection& c, int64_t id, const std::string& text) {
  auto rows = db::query(
      c, "SELECT count(*) AS n FROM articles_fts WHERE articles_fts MATCH ?1 AND rowid = ?2",
      Json::array({text, id}));
  if (!rows) return rows.error();
  return (*rows)[0]["n"] == 1 ? "found" : "not found by " + text;
}
// A run that ends in the middle of its bodies (here the program closing during a request that
// the site is slow to answer) leaves every article searchable by its catalogue texts, and the
// bodies it wrote by their text. While the bodies come, the articles whose bodies the run does
// not fetch are searchable by their new catalogue texts already, and while the site keeps the
// run waiting, the bodies already written become searchable by their text.
TEST_F(SyncTest, InterruptedRunLeavesEveryArticleSearchable) {
  test::Watchdog watchdog(120s, "the interrupted run");
  // Mode "chosen", tractate berakhot followed: its articles' bodies are fetched, the others' not.
  ASSERT_TRUE(db::kv_set(conn, "download", "chosen"));
  exec("INSERT INTO wanted (kind, value) VALUES ('masechta', 'berakhot')");
  put(catalog_row(1, "2024-01-01", "2024-01-01", "berakhot"));  // stays as it is
  put_body(test::body_row(1, "2024-01-01"));
  put(catalog_row(2, "2024-01-01", "2024-01-01", "shabbat"));  // its stored body goes stale
  put_body(test::body_row(2, "2024-01-01"));
  Json rows = Json::array();
  auto changed = catalog_row(2, "2024-02-01", "2024-01-01", "shabbat");
  changed["index"] = {{"title", "t2new"}, {"body", "m2new"}};
  rows.push_back(changed);
  std::vector<int64_t> ids = {1, 2};
  for (int64_t id = 3; id <= 120; ++id) {
    rows.push_back(catalog_row(id, "2024-02-01", "2024-02-01",
                               id % 2 ? "berakhot" : std::optional<std::string>("shabbat")));
    ids.push_back(id);
  }
  std::vector<int64_t> first_bodies = {2, 3, 5, 7, 9};
  site.route("GET", "/api/sync/catalog", catalog(2, "c1", rows, ids));
  site.route("GET", "/api/sync/meta", META);
  site.route_path("GET", "/api/sync/bodies",
                  Json::array({bodies_answer(first_bodies, "2024-02-01"),
                               Json{{"body", "{}"}, {"stall_head", 60}}}));

  std::stop_source closing;
  client::AgentSettings settings;
  settings.stop = closing.get_token();
  std::string during;
  std::jthread reader([&] {
    // The second bodies request: the catalogue and the first request's bodies are committed.
    auto bodies_requests = [&] {
      int n = 0;
      for (const auto& r : site.requests()) {
        n += r["request_line"].get<std::string>().starts_with("GET /api/sync/bodies");
      }
      return n;
    };
    if (!test::wait_until([&] { return bodies_requests() >= 2; })) {
      during = "no second bodies request";
      return;
    }
    auto peek = db::open(dir->path());
    if (!peek) {
      during = peek.error();
    } else {
      for (int64_t id = 4; id <= 120; id += 2) {
        if (auto f = found_by(*peek, id, "t" + std::to_string(id)); f != "found") during += f + " ";
      }
      std::string bodies;
      test::wait_until([&] {
        bodies.clear();
        for (int64_t id : first_bodies) {
          if (auto f = found_by(*peek, id, "\"גוף " + std::to_string(id) + "\""); f != "found") {
            bodies += f + " ";
          }
        }
        return bodies.empty();
      });
      during += bodies;
    }
    closing.request_stop();
  });
  EXPECT_EQ(run(settings), "error: אין חיבור לאתר.");
  reader.join();
  EXPECT_EQ(during, "");

  std::string after;
  for (int64_t id = 1; id <= 120; ++id) {
    const std::string title = id == 2 ? "t2new" : "t" + std::to_string(id);
    const std::string meta = id == 2 ? "m2new" : "m" + std::to_string(id);
    for (const auto& text : {title, meta}) {
      if (auto f = found_by(conn, id, text); f != "found") after += f + " ";
    }
  }
  for (int64_t id : {1, 2, 3, 5, 7, 9}) {
    if (auto f = found_by(conn, id, "\"גוף " + std::to_string(id) + "\""); f != "found") {
      after += f + " ";
    }
  }
  EXPECT_EQ(after, "");
  EXPECT_EQ(column("SELECT count(*) FROM articles_fts"), "120");
  // The bodies' commits were not flushed one by one; the connection's own setting is back.
  EXPECT_EQ(column("PRAGMA synchronous"), "0");
}
// A run that ended between its catalogue and its bodies without building what it left for after
// them (the program killed) leaves articles without a full-text row; the next run builds them:
// with their bodies when it fetches those, at its catalogue step when it does not.
TEST_F(SyncTest, NextRunBuildsTheRowsOfAKilledRun) {
  struct Case {
    std::string mode;
    std::string bodies;  // the bodies that the next run fetches
  };
  const Case cases[] = {{"chosen", ""}, {"all", "2,3"}};
  for (const auto& c : cases) {
    fresh();
    site.reset();
    ASSERT_TRUE(db::kv_set(conn, "download", c.mode));
    put(catalog_row(1, "2024-01-01", "2024-01-01"));
    put(catalog_row(2, "2024-01-01", "2024-01-02"));
    put(catalog_row(3, "2024-01-01", "2024-01-03"));
    put_body(test::body_row(1, "2024-01-01"));
    // What the killed run left: rows 2 and 3 written, their full-text rows waiting for bodies.
    exec(
        "DELETE FROM articles_fts WHERE rowid IN (2, 3); INSERT INTO kv (key, value) VALUES "
        "('cursor', 'c1')");
    site.route("GET", "/api/sync/catalog?since=c1", catalog(2, "c2", Json::array(), {1, 2, 3}));
    site.route("GET", "/api/sync/meta", META);
    site.route("GET", bodies_target({3, 2}), bodies_answer({3, 2}));
    EXPECT_EQ(run().substr(0, 1), "{") << c.mode;
    EXPECT_EQ(column("SELECT id FROM articles WHERE body_html IS NOT NULL ORDER BY id"),
              c.bodies.empty() ? "1" : "1," + c.bodies)
        << c.mode;
    for (int64_t id : {1, 2, 3}) {
      EXPECT_EQ(found_by(conn, id, "t" + std::to_string(id)), "found") << c.mode << id;
      EXPECT_EQ(found_by(conn, id, "m" + std::to_string(id)), "found") << c.mode << id;
    }
    EXPECT_EQ(column("SELECT group_concat(rowid) FROM articles_fts WHERE articles_fts MATCH "
                     "'גוף'"),
              c.bodies.empty() ? "1" : "1," + c.bodies)
        << c.mode;
  }
}

}  // namespace
