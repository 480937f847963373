// The steps of one synchronisation: their order and requests, the catalogue's versions and
// cursor, the download modes, and the site failing, stalling or trickling partway.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/watchdog.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace sync_fixture;
using namespace std::chrono_literals;

// A first run asks for the whole catalogue; later runs ask for the changes since the stored
// cursor and follow the full id list, also when it is empty. The catalogue and metadata share
// one client, the bodies have their own; every request carries exactly the client's headers.
TEST_F(SyncTest, RunsInOrder) {
  site.route("GET", "/api/sync/catalog",
             catalog(2, "2024-05-01 12:00:00",
                     Json::array({catalog_row(1, "2024-01-01", "2024-01-01"),
                                  catalog_row(2, "2024-01-01", "2024-03-01"),
                                  catalog_row(3, "2024-01-01", std::nullopt)}),
                     {1, 2, 3}));
  site.route("GET", "/api/sync/meta", META);
  site.route("GET", bodies_target({2, 1, 3}), bodies_answer({2, 1, 3}));
  EXPECT_EQ(
      run(),
      R"({"added":3,"updated":0,"removed":0,"bodies":3,"cursor":"2024-05-01 12:00:00","sent":0,"failed":0})");

  auto got = site.requests();
  ASSERT_EQ(got.size(), 3u);
  const Json headers = Json::array(
      {Json::array({"Host", "127.0.0.1:" + std::to_string(site.port())}),
       Json::array({"User-Agent", "velmorin-desktop/0.1.2"}), Json::array({"Accept", "*/*"})});
  const std::string lines[] = {"GET /api/sync/catalog HTTP/1.1", "GET /api/sync/meta HTTP/1.1",
                               "GET /api/sync/bodies?ids=2,1,3 HTTP/1.1"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["request_line"], lines[i]);
    EXPECT_EQ(got[i]["headers"], headers);
  }
  EXPECT_EQ(got[0]["conn"], got[1]["conn"]);
  EXPECT_NE(got[1]["conn"], got[2]["conn"]);
  EXPECT_EQ(column("SELECT value GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                   "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM kv WHERE key = 'synced_at'"),
            "1");
  EXPECT_EQ(column("SELECT abbr || '=' || expansion FROM abbreviations"), "רש\"י=רבי שלמה יצחקי");

  // Nothing changed but article 2 is gone from the site.
  site.reset();
  site.route("GET", "/api/sync/catalog?since=2024-05-01%2012:00:00",
             catalog(2, "c2", Json::array(), {1, 3}));
  site.route("GET", "/api/sync/meta", answer(200, R"({"topics":["t2","t2"],"abbreviations":[]})"));
  EXPECT_EQ(run(),
            R"({"added":0,"updated":0,"removed":1,"bodies":0,"cursor":"c2","sent":0,"failed":0})");
  EXPECT_EQ(column("SELECT id FROM articles ORDER BY id"), "1,3");
  EXPECT_EQ(column("SELECT name FROM topics"), "t2");
  EXPECT_EQ(column("SELECT count(*) FROM abbreviations"), "0");
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /api/sync/catalog?since=2024-05-01%2012:00:00 HTTP/1.1",
                                      "GET /api/sync/meta HTTP/1.1"}));

  // The site is the authority on what exists: an empty id list empties the archive. The cursor
  // is then cleared, not stored, so the next run asks for the whole catalogue and brings back
  // what the site still has.
  site.route("GET", "/api/sync/catalog?since=c2", catalog(2, "c3", Json::array(), {}));
  EXPECT_EQ(run(),
            R"({"added":0,"updated":0,"removed":2,"bodies":0,"cursor":"c3","sent":0,"failed":0})");
  EXPECT_EQ(column("SELECT count(*) FROM articles"), "0");
  EXPECT_EQ(column("SELECT count(*) FROM articles_fts"), "0");
  EXPECT_EQ(db::kv_get(conn, "cursor"), std::nullopt);

  site.reset();
  site.route("GET", "/api/sync/catalog",
             catalog(2, "c4", Json::array({catalog_row(1, "2024-01-01", "2024-01-01")}), {1}));
  site.route("GET", "/api/sync/meta", META);
  site.route("GET", bodies_target({1}), bodies_answer({1}));
  EXPECT_EQ(run(),
            R"({"added":1,"updated":0,"removed":0,"bodies":1,"cursor":"c4","sent":0,"failed":0})");
  EXPECT_EQ(request_lines().at(0), "GET /api/sync/catalog HTTP/1.1");
  EXPECT_EQ(db::kv_get(conn, "cursor"), "c4");
}
// The stored cursor goes back as `since` with only its spaces escaped; the client's URL parsing
// escapes what a browser would.
TEST_F(SyncTest, CursorInTheRequest) {
  struct Case {
    std::optional<std::string> cursor;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, "/api/sync/catalog"},
      {"2024-05-01 12:00:00", "/api/sync/catalog?since=2024-05-01%2012:00:00"},
      {"a+b:c/d?e", "/api/sync/catalog?since=a+b:c/d?e"},
      {"", "/api/sync/catalog?since="},
      {"א ב", "/api/sync/catalog?since=%D7%90%20%D7%91"},
  };
  put(catalog_row(1, "2024-01-01"));  // kept by every answer, its body current
  put_body(test::body_row(1, "2024-01-01"));
  for (const auto& c : cases) {
    site.reset();
    site.route_path("GET", "/api/sync/catalog", catalog(2, "next", Json::array(), {1}));
    site.route("GET", "/api/sync/meta", META);
    exec("DELETE FROM kv WHERE key = 'cursor'");
    if (c.cursor) {
      ASSERT_TRUE(db::kv_set(conn, "cursor", *c.cursor));
    }
    EXPECT_EQ(run().substr(0, 10), R"({"added":0)") << c.target;
    EXPECT_EQ(site.requests().at(0)["target"], c.target);
    EXPECT_EQ(db::kv_get(conn, "cursor"), "next");
  }
}
// Versions up to 2 are read, zero and negative ones too; above 2 the run stops after the
// outbox replay, before the metadata request.
TEST_F(SyncTest, CatalogueVersions) {
  struct Case {
    int64_t version;
    bool accepted;
  };
  const Case cases[] = {{2, true}, {0, true}, {-1, true}, {3, false}, {INT64_MAX, false}};
  for (const auto& c : cases) {
    fresh();
    site.reset();
    site.route("GET", "/api/sync/catalog",
               catalog(c.version, "c", Json::array({catalog_row(5, "2024-01-01")}), {5}));
    site.route("GET", "/api/sync/meta", META);
    site.route("GET", bodies_target({5}), bodies_answer({5}));
    std::string got = run();
    if (c.accepted) {
      EXPECT_EQ(got.substr(0, 11), R"({"added":1,)") << c.version << got;
      EXPECT_EQ(request_lines().size(), 3u);
    } else {
      EXPECT_EQ(got, "error: האתר חדש מהתוכנה. עדכן את התוכנה כדי להמשיך לסנכרן.") << c.version;
      EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /api/sync/catalog HTTP/1.1"});
      EXPECT_EQ(column("SELECT count(*) FROM articles"), "0");
    }
  }
}
// A row is counted as added or updated only when it was written: a stored row that is newer
// stays and counts nowhere, an equal one is written again and counts as updated.
TEST_F(SyncTest, CountsWrittenRows) {
  put(catalog_row(1, "2024-03-01"));
  put(catalog_row(2, "2024-02-01"));
  put(catalog_row(3, "2024-01-01"));
  site.route("GET", "/api/sync/catalog",
             catalog(2, "c",
                     Json::array({catalog_row(1, "2024-02-01"), catalog_row(2, "2024-02-01"),
                                  catalog_row(3, "2024-02-01"), catalog_row(4, "2024-02-01")}),
                     {1, 2, 3, 4}));
  site.route("GET", "/api/sync/meta", META);
  site.route_path("GET", "/api/sync/bodies", answer(200, R"({"rows":[]})"));
  EXPECT_EQ(run(),
            R"({"added":1,"updated":2,"removed":0,"bodies":0,"cursor":"c","sent":0,"failed":0})");
  EXPECT_EQ(column("SELECT updated_at FROM articles ORDER BY id"),
            "2024-03-01,2024-02-01,2024-02-01,2024-02-01");
}
// The bodies a run downloads, newest first: in mode "all" every missing or outdated body; in
// mode "chosen" only those already stored, kept, or of a followed tractate or topic.
TEST_F(SyncTest, DownloadModes) {
  struct Case {
    std::optional<std::string> mode;
    std::vector<int64_t> fetched;
  };
  const Case cases[] = {
      {std::nullopt, {6, 3, 1, 5, 7, 4}},
      {"all", {6, 3, 1, 5, 7, 4}},
      {"Chosen", {6, 3, 1, 5, 7, 4}},
      {"chosen", {3, 1, 5, 4}},
  };
  for (const auto& c : cases) {
    fresh();
    site.reset();
    put(catalog_row(1, "2024-01-01", "2024-03-01", "berakhot"));  // followed tractate
    put(catalog_row(2, "2024-01-01", "2024-05-01", "berakhot"));  // its body is current
    put_body(test::body_row(2, "2024-01-01"));
    put(catalog_row(3, "2024-01-01", "2024-04-01"));  // its stored body is outdated below
    put_body(test::body_row(3, "2024-01-01"));
    put(catalog_row(4, "2024-01-01", std::nullopt));                                  // kept
    put(catalog_row(5, "2024-01-01", "2024-02-01", std::nullopt, {"x", "shabbat"}));  // followed
    put(catalog_row(6, "2024-01-01", "2024-06-01", "shabbat"));  // nothing chosen
    put(catalog_row(7, "2024-01-01", "2024-01-01", std::nullopt, {"other"}));
    exec(
        "INSERT INTO wanted (kind, value) VALUES ('masechta', 'berakhot'), ('article', '4'), "
        "('topic', 'shabbat')");
    if (c.mode) {
      ASSERT_TRUE(db::kv_set(conn, "download", *c.mode));
    }
    site.route("GET", "/api/sync/catalog",
               catalog(2, "c", Json::array({catalog_row(3, "2024-02-01", "2024-04-01")}),
                       {1, 2, 3, 4, 5, 6, 7}));
    site.route("GET", "/api/sync/meta", META);
    site.route_path("GET", "/api/sync/bodies", bodies_answer(c.fetched, "2024-02-01"));

    std::string got = run();
    EXPECT_EQ(got.substr(0, got.find(",\"cursor\"")),
              R"({"added":0,"updated":1,"removed":0,"bodies":)" + std::to_string(c.fetched.size()))
        << c.mode.value_or("-");
    EXPECT_EQ(request_lines().back(), "GET " + bodies_target(c.fetched) + " HTTP/1.1")
        << c.mode.value_or("-");
  }
}
// A failure of the second bodies request leaves the catalogue, the cursor and the first
// request's bodies committed, and the old synced_at.
TEST_F(SyncTest, SecondBodiesRequestFails) {
  exec("INSERT INTO kv (key, value) VALUES ('synced_at', 'old')");
  Json rows = Json::array();
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 60; ++id) {
    rows.push_back(catalog_row(id, "2024-01-01", "2024-01-01"));
    ids.push_back(id);
  }
  site.route("GET", "/api/sync/catalog", catalog(2, "c1", rows, ids));
  site.route("GET", "/api/sync/meta", META);
  site.route_path(
      "GET", "/api/sync/bodies",
      Json::array({bodies_answer({ids.begin(), ids.begin() + 50}), Json{{"drop", true}}}));
  EXPECT_EQ(run(), "error: אין חיבור לאתר.");
  EXPECT_EQ(column("SELECT count(*) FROM articles"), "60");
  EXPECT_EQ(column("SELECT count(*) FROM articles WHERE body_html IS NOT NULL"), "50");
  EXPECT_EQ(db::kv_get(conn, "cursor"), "c1");
  EXPECT_EQ(db::kv_get(conn, "synced_at"), "old");
}
// Redirects of the site's answers are followed (four at most); a time-out inside the catalogue
// is a reading failure of the answer.
TEST_F(SyncTest, RedirectsAndTimeOuts) {
  put(catalog_row(1, "2024-01-01"));
  put_body(test::body_row(1, "2024-01-01"));
  site.route("GET", "/api/sync/catalog",
             Json{{"status", 302}, {"headers", {{"Location", "/v2/catalog?full=1"}}}});
  site.route("GET", "/v2/catalog?full=1", catalog(2, "c", Json::array(), {1}));
  site.route("GET", "/api/sync/meta", Json{{"status", 301}, {"headers", {{"Location", "/m1"}}}});
  site.route("GET", "/m1", Json{{"status", 308}, {"headers", {{"Location", "/m2"}}}});
  site.route("GET", "/m2", Json{{"status", 303}, {"headers", {{"Location", "/m3"}}}});
  site.route("GET", "/m3", Json{{"status", 307}, {"headers", {{"Location", "/m4"}}}});
  site.route("GET", "/m4", META);
  EXPECT_EQ(run(),
            R"({"added":0,"updated":0,"removed":0,"bodies":0,"cursor":"c","sent":0,"failed":0})");
  EXPECT_EQ(column("SELECT name FROM topics"), "t1");

  site.route("GET", "/api/sync/catalog?since=c",
             Json{{"body", R"({"version":2,"cursor":"d","rows":[],"ids":[]})"},
                  {"stall_body", {{"after", 14}, {"seconds", 3}}}});
  EXPECT_EQ(run({1000ms, 300ms}),
            "error: תשובה לא צפויה מהאתר: \u2068timed out reading response at line 1 column "
            "14\u2069");
  EXPECT_EQ(db::kv_get(conn, "cursor"), "c");
}

// A site that trickles any of its answers (a byte now and then, never silent for the read
// time-out) ends the run with the slow site's text once the rate floor strikes, and the archive
// keeps what the steps before it committed.
TEST_F(SyncTest, TricklingSiteIsTooSlow) {
  // A byte every 200 ms: a tenth of the floor below.
  const Json trickle = {{"bytes", 1}, {"seconds", 0.2}};
  auto trickling = [&](Json answer) {
    answer["drip"] = trickle;
    return answer;
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // applied after the seed and the script
    std::string left;
  };
  const Case cases[] = {
      {"catalogue head",
       [&] {
         site.route("GET", "/api/sync/catalog?since=c0",
                    Json{{"raw", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(500, 'p') + "\r\n\r\n"},
                         {"drip", trickle}});
       },
       INITIAL},
      {"catalogue body",
       [&] {
         site.route(
             "GET", "/api/sync/catalog?since=c0",
             trickling(catalog(2, "c1", Json::array({catalog_row(2, "2024-02-01")}), {1, 2})));
       },
       INITIAL},
      {"metadata", [&] { site.route("GET", "/api/sync/meta", trickling(META)); },
       "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"bodies",
       [&] {
         site.route("GET", bodies_target({2, 1}), trickling(bodies_answer({2, 1})));
       },
       CATALOGUE_ONLY},
  };
  test::Watchdog watchdog(240s, "a synchronisation with a site that trickles");
  for (const auto& c : cases) {
    fresh();
    site.reset();
    seed();
    script();
    c.change();
    EXPECT_EQ(run({5000ms, 5000ms, 100, 2000ms}), "error: האתר עונה לאט מדי.") << c.name;
    EXPECT_EQ(state(), c.left) << c.name;
  }
}

}  // namespace
