#include "sync/bodies.hpp"

#include <gtest/gtest.h>

#include "client/site.hpp"
#include "support/refuse.hpp"
#include "sync/archive_fixture.hpp"

namespace {

using common::Json;
using test::bodies_answer;
using test::bodies_target;
using test::catalog_row;

using BodiesTest = test::ArchiveTest;

// 120 ids (one of them twice) go out as requests of 50, 50 and 20 ids in the given order, over
// one kept-alive connection, with exactly the client's request line and headers.
TEST_F(BodiesTest, DownloadsInBatchesOfFifty) {
  std::vector<int64_t> ids;
  for (int64_t id = 119; id >= 1; --id) ids.push_back(id);
  ids.push_back(7);
  for (int64_t id = 1; id <= 119; ++id) put(catalog_row(id, "2024-01-01"));
  std::vector<std::vector<int64_t>> batches = {{ids.begin(), ids.begin() + 50},
                                               {ids.begin() + 50, ids.begin() + 100},
                                               {ids.begin() + 100, ids.end()}};
  for (const auto& batch : batches) site.route("GET", bodies_target(batch), bodies_answer(batch));

  auto written = exchange::download(conn, ids);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 120u);  // the repeated id is written again and counted
  EXPECT_EQ(column("SELECT count(*) FROM articles WHERE body_html IS NOT NULL"), "119");
  EXPECT_EQ(column("SELECT body FROM articles_fts WHERE rowid = 7"), "m7\nגוף 7");

  auto got = site.requests();
  ASSERT_EQ(got.size(), 3u);
  const Json headers = Json::array(
      {Json::array({"Host", "127.0.0.1:" + std::to_string(site.port())}),
       Json::array({"User-Agent", "velmorin-desktop/0.1.2"}), Json::array({"Accept", "*/*"})});
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["request_line"], "GET " + bodies_target(batches[i]) + " HTTP/1.1");
    EXPECT_EQ(got[i]["headers"], headers);
    EXPECT_EQ(got[i]["conn"], 1) << "one client keeps its connection";
  }
}

// Whatever the site sends is offered to the writer: a row for an id that was not asked for is
// written when its article exists; rows without an article, or older than the stored body, are
// not written and not counted. An empty list sends nothing.
TEST_F(BodiesTest, CountsOnlyWrittenBodies) {
  for (int64_t id : {1, 2, 3}) put(catalog_row(id, "2024-01-01"));
  put_body(test::body_row(3, "2024-06-01"));
  Json rows = Json::array({test::body_row(1, "2024-01-01"), test::body_row(2, "2024-01-01"),
                           test::body_row(99, "2024-01-01"), test::body_row(3, "2024-02-01")});
  site.route("GET", bodies_target({1}), test::answer(200, Json{{"rows", rows}}.dump()));

  auto written = exchange::download(conn, {1});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(column("SELECT id || ':' || body_updated_at FROM articles WHERE body_html IS NOT NULL "
                   "ORDER BY id"),
            "1:2024-01-01,2:2024-01-01,3:2024-06-01");

  auto none = exchange::download(conn, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(site.requests().size(), 1u);
}

// A failure of the second request keeps the first request's bodies, loses its own, and tries
// no later id.
TEST_F(BodiesTest, FailingSecondBatchKeepsTheFirst) {
  struct Case {
    std::string name;
    Json second;       // the answer to the second request
    std::string sql;   // run on the archive first
    std::string want;  // the error
  };
  const Case cases[] = {
      {"dropped", Json{{"drop", true}}, "", "אין חיבור לאתר."},
      {"status", test::answer(503, "{}"), "", "האתר החזיר שגיאה 503."},
      {"no rows", test::answer(200, R"({"bodies":[]})"), "",
       "תשובה לא צפויה מהאתר: \u2068Failed to read JSON: missing field `rows` at line 1 column "
       "13\u2069"},
      {"cut short", Json{{"body", bodies_answer({51})["body"]}, {"truncate", 20}}, "",
       "תשובה לא צפויה מהאתר: \u2068Failed to read JSON: transfer closed with "},
      {"write fails", bodies_answer({51, 52}),
       "CREATE TRIGGER no_refs BEFORE INSERT ON refs WHEN NEW.article_id = 52 "
       "BEGIN SELECT RAISE(ABORT, 'refs are read-only'); END;",
       "refs are read-only"},
      {"last body fails", bodies_answer({51, 52}),
       test::refuse("no_body", "UPDATE OF body_html ON articles WHEN NEW.id = 52",
                    "bodies are read-only"),
       "bodies are read-only"},
  };
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 120; ++id) ids.push_back(id);
  const std::vector<int64_t> first(ids.begin(), ids.begin() + 50);
  const std::vector<int64_t> second(ids.begin() + 50, ids.begin() + 100);
  const std::vector<int64_t> third(ids.begin() + 100, ids.end());
  for (const auto& c : cases) {
    fresh();
    for (int64_t id : ids) put(catalog_row(id, "2024-01-01"));
    if (!c.sql.empty()) exec(c.sql);
    site.reset();
    site.route("GET", bodies_target(first), bodies_answer(first));
    site.route("GET", bodies_target(second), c.second);

    auto written = exchange::download(conn, ids);
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().starts_with(c.want)) << c.name << ": " << written.error();
    EXPECT_EQ(column("SELECT count(*) FROM articles WHERE body_html IS NOT NULL"), "50") << c.name;
    EXPECT_EQ(column("SELECT max(id) FROM articles WHERE body_html IS NOT NULL"), "50") << c.name;
    EXPECT_EQ(column("SELECT count(*) FROM refs"), "50") << c.name;
    EXPECT_EQ(column("SELECT count(*) FROM articles_fts WHERE articles_fts MATCH 'גוף'"), "50")
        << c.name;
    // libcurl sends a request once more on a fresh connection when a kept-alive one closes
    // without an answer; the third batch is never asked for.
    for (const auto& r : site.requests()) EXPECT_NE(r["target"], bodies_target(third)) << c.name;
  }
}

// A download mode that cannot be read fails the list of stale bodies with the database's message:
// taken for mode "all", it would bring every body of the archive.
TEST_F(BodiesTest, UnreadableModeFailsTheStaleList) {
  for (int64_t id : {1, 2, 3}) put(catalog_row(id, "2024-01-01"));
  ASSERT_TRUE(db::kv_set(conn, "download", "chosen"));
  exec(test::unreadable_kv("download"));
  auto stale = exchange::wanted_stale(conn);
  EXPECT_EQ(stale ? std::to_string(stale->size()) + " bodies listed" : stale.error(),
            "malformed JSON");
}

// Removal drops the bodies, references and body text of the ids in one transaction, counting
// only bodies that were stored; the catalogue rows, their wanted rows and search titles stay.
TEST_F(BodiesTest, RemovesBodies) {
  for (int64_t id : {1, 2, 3}) put(catalog_row(id, "2024-01-01"));
  put_body(test::body_row(1, "2024-01-01"));
  put_body(test::body_row(3, "2024-01-01"));
  exec("INSERT INTO wanted (kind, value) VALUES ('article', '1')");

  auto removed = exchange::remove(conn, {1, 2, 99, 1});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(column("SELECT id FROM articles WHERE body_html IS NOT NULL OR body_text IS NOT NULL "
                   "OR body_updated_at IS NOT NULL OR index_body IS NOT NULL"),
            "3");
  EXPECT_EQ(column("SELECT article_id FROM refs"), "3");
  EXPECT_EQ(column("SELECT rowid || '|' || title || '|' || body FROM articles_fts ORDER BY rowid"),
            "1|t1|m1\n,2|t2|m2\n,3|t3|m3\nגוף 3");
  EXPECT_EQ(column("SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'גוף'"), "3");
  EXPECT_EQ(column("SELECT id FROM articles"), "1,2,3");
  EXPECT_EQ(column("SELECT value FROM wanted"), "1");

  auto none = exchange::remove(conn, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// A failure on one id, at any of its writes, rolls back every id of the call.
TEST_F(BodiesTest, RemovalIsAllOrNothing) {
  struct Case {
    std::string trigger;
    std::string want;
  };
  const Case cases[] = {
      {test::refuse("keep_body", "UPDATE OF body_html ON articles WHEN OLD.id = 2",
                    "bodies are kept"),
       "bodies are kept"},
      {test::refuse("keep_refs", "DELETE ON refs WHEN OLD.article_id = 2", "refs are kept"),
       "refs are kept"},
  };
  for (const auto& c : cases) {
    fresh();
    for (int64_t id : {1, 2}) {
      put(catalog_row(id, "2024-01-01"));
      put_body(test::body_row(id, "2024-01-01"));
    }
    exec(c.trigger);
    auto removed = exchange::remove(conn, {1, 2});
    ASSERT_FALSE(removed) << c.want;
    EXPECT_EQ(removed.error(), c.want);
    EXPECT_EQ(column("SELECT id FROM articles WHERE body_html IS NOT NULL AND body_text IS NOT "
                     "NULL AND body_updated_at IS NOT NULL AND index_body IS NOT NULL"),
              "1,2")
        << c.want;
    EXPECT_EQ(column("SELECT article_id FROM refs ORDER BY article_id"), "1,2") << c.want;
    EXPECT_EQ(
        column("SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'גוף' ORDER BY rowid"),
        "1,2")
        << c.want;
  }
}

}  // namespace
