// The synchronisation as a command-line job: how each run ends (its line, its status, what the
// archive holds), failures of the archive, and its usage.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/process.hpp"
#include "support/refuse.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace sync_fixture;

// Every way a run ends, through the command-line job: the one line on standard error (or the
// report on standard output), the exit status, and what the archive holds afterwards.
TEST_F(SyncTest, CommandLineOutcomes) {
  // One way for a run to end. The first three expectations are what the process shows its caller;
  // the last is compared with state(), so each case also pins how far the run had got when it
  // stopped.
  struct Case {
    std::string name;
    std::function<void()> change;  // applied after the seed and the script
    int status;
    std::string out;
    std::string err;
    std::string left;
  };
  const std::string offline = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // Declared before the table because the case lambdas capture it by reference; the loop sets it
  // before each change.
  std::string origin;
  // The cases follow the order of a run, and their last field moves along with it: outbox=1/1
  // until the replay is done, then outbox=0/0 with the old cursor, then CATALOGUE_ONLY, then both
  // bodies stored with synced_at still old.
  const Case cases[] = {
      {"success", [] {}, 0,
       R"({"added":1,"updated":0,"removed":0,"bodies":2,"cursor":"c1","sent":1,"failed":0})"
       "\n",
       "", SYNCED},
      {"site unreachable", [&] { origin = offline; }, 1, "", "אין חיבור לאתר.\n", INITIAL},
      {"catalogue status",
       [&] { site.route("GET", "/api/sync/catalog?since=c0", answer(500, "{}")); }, 1, "",
       "האתר החזיר שגיאה 500.\n", INITIAL},
      {"catalogue not JSON",
       [&] { site.route("GET", "/api/sync/catalog?since=c0", answer(200, "<html>")); }, 1, "",
       "תשובה לא צפויה מהאתר: \u2068Failed to read JSON: expected value at line 1 column 1\u2069\n",
       INITIAL},
      {"catalogue without ids",
       [&] {
         // The answer is valid JSON of 37 characters, so the missing field is only noticed at its
         // closing brace, which is the column in the message.
         site.route("GET", "/api/sync/catalog?since=c0",
                    answer(200, R"({"version":2,"cursor":"c1","rows":[]})"));
       },
       1, "",
       "תשובה לא צפויה מהאתר: \u2068Failed to read JSON: missing field `ids` at line 1 column "
       "37\u2069\n",
       INITIAL},
      {"five redirects",
       [&] {
         site.route("GET", "/api/sync/catalog?since=c0",
                    Json{{"status", 302}, {"headers", {{"Location", "/r1"}}}});
         // /r1 to /r4 lead on to /r2 to /r5. With the 302 above that makes five hops, one more
         // than the four that are followed, so the run fails without needing a route for /r5.
         for (int i = 1; i <= 4; ++i) {
           site.route(
               "GET", "/r" + std::to_string(i),
               Json{{"status", 307}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
         }
       },
       1, "", "אין חיבור לאתר.\n", INITIAL},
      {"replay fails",
       [&] {
         // The abort keeps the waiting send and its attachment in place, and its text becomes the
         // run's error line.
         exec(
             "CREATE TRIGGER keep_outbox BEFORE DELETE ON outbox "
             "BEGIN SELECT RAISE(ABORT, 'outbox is kept'); END;");
       },
       1, "", "outbox is kept\n", INITIAL},
      {"site too new",
       [&] {
         // Version 3 is one above the highest accepted. The outbox is empty afterwards all the
         // same, because the replay comes before the version check.
         site.route("GET", "/api/sync/catalog?since=c0",
                    catalog(3, "c1", Json::array({catalog_row(2, "2024-02-01")}), {1, 2}));
       },
       1, "", "האתר חדש מהתוכנה. עדכן את התוכנה כדי להמשיך לסנכרן.\n",
       "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"metadata status", [&] { site.route("GET", "/api/sync/meta", answer(404)); }, 1, "",
       "האתר החזיר שגיאה 404.\n", "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"metadata unreadable",
       [&] { site.route("GET", "/api/sync/meta", answer(200, R"({"topics":[]})")); }, 1, "",
       "תשובה לא צפויה מהאתר: \u2068Failed to read JSON: missing field `abbreviations` at line 1 "
       "column 13\u2069\n",
       "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"catalogue write fails",
       [&] {
         // Article 2 is missing from the expected state because its row is rolled back together
         // with the refused topic.
         exec(
             "CREATE TRIGGER frozen BEFORE INSERT ON topics "
             "BEGIN SELECT RAISE(ABORT, 'topics are frozen'); END;");
       },
       1, "", "topics are frozen\n", "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      // Every write of the catalogue transaction, its last one (the cursor) included, is undone
      // with it when one of them fails.
      {"removal fails",
       [&] {
         // The id list leaves out article 1, which forces the removal that the trigger refuses.
         site.route("GET", "/api/sync/catalog?since=c0",
                    catalog(2, "c1", Json::array({catalog_row(2, "2024-02-01")}), {2}));
         exec(test::refuse("kept", "DELETE ON articles", "articles are kept"));
       },
       1, "", "articles are kept\n", "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"cursor write fails", [&] { exec(test::refuse_kv("cursor", "the cursor is frozen")); }, 1,
       "", "the cursor is frozen\n", "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"cursor clear fails",
       [&] {
         // An empty id list makes the run clear the cursor instead of storing c1, so this reaches
         // the other write to that key. Article 1 is still there afterwards, as its removal is
         // undone too.
         site.route("GET", "/api/sync/catalog?since=c0", catalog(2, "c1", Json::array(), {}));
         exec(test::refuse_kv("cursor", "the cursor is frozen"));
       },
       1, "", "the cursor is frozen\n",
       "cursor=c0 articles=1 bodies= outbox=0/0 topics= synced=old"},
      {"stale list fails",
       [&] {
         // The catalogue answer has no row for article 1, so the broken topics survive the
         // catalogue write. Mode "chosen" with a followed topic then makes the choice of bodies
         // read them as JSON, after the catalogue is committed.
         exec(
             "UPDATE articles SET topics = 'not json' WHERE id = 1;"
             "INSERT INTO kv (key, value) VALUES ('download', 'chosen');"
             "INSERT INTO wanted (kind, value) VALUES ('topic', 't1');");
       },
       1, "", "malformed JSON\n", CATALOGUE_ONLY},
      {"download fails",
       [&] {
         site.route("GET", bodies_target({2, 1}), answer(502));
       },
       1, "", "האתר החזיר שגיאה 502.\n", CATALOGUE_ONLY},
      {"synced_at fails",
       [&] {
         // An update trigger is enough here, since seed() has already stored a synced_at row.
         exec(
             "CREATE TRIGGER frozen BEFORE UPDATE ON kv WHEN NEW.key = 'synced_at' "
             "BEGIN SELECT RAISE(ABORT, 'synced_at is frozen'); END;");
       },
       1, "", "synced_at is frozen\n",
       "cursor=c1 articles=1,2 bodies=1,2 outbox=0/0 topics=t1 synced=old"},
  };
  for (const auto& c : cases) {
    fresh();
    site.reset();
    seed();
    // Comes before the change, so that a route set by the case replaces the scripted one for the
    // same target.
    script();
    // Set anew for each case, or the unreachable address of an earlier case would carry over.
    origin = site.origin();
    c.change();
    auto ran = test::velmorin({"--sync", dir->path().string()}, {{"VELMORIN_SITE", origin}});
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.out, c.out) << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
    EXPECT_EQ(state(), c.left) << c.name;
  }
}
// A stored cursor that cannot be read fails the run with the database's message before anything
// is asked of the site: taken for "no cursor", it would fetch the whole catalogue.
TEST_F(SyncTest, UnreadableCursorFailsTheRun) {
  seed();
  script();
  // script() only answers a request with since=c0. This route gives a run that wrongly asks for
  // the whole catalogue a good answer, so the mistake would show as a success and not as some
  // other failure.
  site.route("GET", "/api/sync/catalog",
             catalog(2, "c1", Json::array({catalog_row(2, "2024-02-01", "2024-02-01")}), {1, 2}));
  exec(test::unreadable_kv("cursor"));
  auto ran = test::velmorin({"--sync", dir->path().string()}, {{"VELMORIN_SITE", site.origin()}});
  EXPECT_EQ(ran.err, "malformed JSON\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  // No request at all also means that the waiting send was not replayed.
  EXPECT_EQ(request_lines(), std::vector<std::string>{});
}
// A body beyond SQLite's length limit (1,000,000,000 bytes) cannot be stored: the run fails with
// SQLite's text and the stored body stays as it was rather than becoming NULL.
TEST_F(SyncTest, BodyBeyondTheLengthLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "skipped in the sanitised build: a gigabyte through its reader takes minutes; "
                  "db_test's Statement.ValueThatCannotBeBoundFailsTheStatement checks the same "
                  "failure there";
#endif
  put(catalog_row(1, "2024-01-01"));
  put_body(test::body_row(1, "2024-01-01"));
  const std::string stored = column("SELECT body_html FROM articles WHERE id = 1");
  site.route("GET", "/api/sync/catalog",
             catalog(2, "c1", Json::array({catalog_row(1, "2024-02-01")}), {1}));
  // The newer catalogue row, 2024-02-01 against a body of 2024-01-01, is what makes the run
  // download the body again.
  site.route("GET", "/api/sync/meta", META);
  Json row = test::body_row(1, "2024-02-01");
  // A one-character placeholder marks where the huge body goes, so the test never builds the
  // gigabyte itself.
  row["body_html"] = "@";
  const std::string text = Json{{"rows", {row}}}.dump();
  // The search finds the opening quote, and adding 1 gives the position of the @. The part before
  // it then ends with that quote, and the part from at + 1 starts with the closing one.
  const size_t at = text.find("\"@\"") + 1;
  // Each part is a text and its repeat count; 1,000,000,001 times "x" is one byte over the limit.
  site.route("GET", bodies_target({1}),
             Json{{"body_parts", Json::array({Json::array({text.substr(0, at), 1}),
                                              Json::array({"x", 1'000'000'001}),
                                              Json::array({text.substr(at + 1), 1})})}});
  auto ran = test::velmorin({"--sync", dir->path().string()}, {{"VELMORIN_SITE", site.origin()}});
  EXPECT_EQ(ran.err, "string or blob too big\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(column("SELECT body_html FROM articles WHERE id = 1"), stored);
  // The bodies request was the last one sent, so the run got as far as the download before
  // failing.
  EXPECT_EQ(request_lines().back(), "GET " + bodies_target({1}) + " HTTP/1.1");
}
// A missing directory is a usage error with status 2, distinct from the 1 of a run that started
// and failed.
TEST_F(SyncTest, CommandLineUsage) {
  auto ran = test::velmorin({"--sync"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "usage: --sync <dir>\n");
}

}  // namespace
