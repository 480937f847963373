// The end of a windowed run as the page's commands meet it: the writes the page asked for are
// kept, in order, without the site; a send is queued unless the site has its request; work that
// needs the site, and an import not yet started, is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "app/commands_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/held_job.hpp"
#include "support/lock_waits.hpp"
#include "support/packs.hpp"
#include "support/wait.hpp"

namespace {

using namespace commands_test;

using Closing = Commands;

// A synchronisation waits for a site that never answers; behind it, the page's writes, a send, an
// import and a download wait for their turns when the window closes. The synchronisation and the
// download stop without writing, the import never starts, and the writes land in the order of the
// calls, the send in the outbox, with no request to the site.
TEST_F(Closing, ThePagesWritesRunInOrderAndTheSendIsQueued) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route_path("GET", "/api/sync/catalog", held_catalog());  // never released
  site.route("POST", "/send", test::answer(200, R"({"sent":"review"})"));
  std::ofstream(tmp / "a.velmorin", std::ios::binary) << one_article_pack("2024-01-01");

  auto synced = send("sync_now", "{}");
  ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); }));
  const std::pair<const char*, std::string> calls[] = {
      {"set_wanted", R"({"kind":"topic","value":"a","on":true})"},
      {"set_download_mode", R"({"mode":"chosen"})"},
      {"import_pack", Json{{"path", (tmp / "a.velmorin").string()}}.dump()},
      {"set_wanted", R"({"kind":"topic","value":"b","on":true})"},
      {"send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})"},
      {"download", R"({"ids":[5]})"},
      {"set_wanted", R"({"kind":"topic","value":"a","on":false})"},
      {"set_download_mode", R"({"mode":"all"})"},
      {"set_download_mode", R"({"mode":"chosen"})"},
  };
  for (const auto& [command, args] : calls) send(command, args);

  EXPECT_TRUE(close());
  EXPECT_EQ(sql("SELECT value FROM wanted"), R"([{"value":"b"}])");
  EXPECT_EQ(sql("SELECT value FROM kv WHERE key = 'download'"), R"([{"value":"chosen"}])");
  EXPECT_EQ(sql("SELECT kind, fields FROM outbox"),
            R"([{"fields":"{\"title\":\"א\"}","kind":"submit"}])");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM articles"), R"([{"n":0}])");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM kv WHERE key = 'cursor'"), R"([{"n":0}])");
  // The synchronisation's request, and the download's when it came before the close (it fetches
  // beside the synchronisation, not behind it); nothing was posted.
  const Json requests = site.requests();
  EXPECT_LE(requests.size(), 2u);
  for (const Json& request : requests) {
    EXPECT_NE(request["method"], "POST") << "the send was posted while the program closed";
  }
}

// A long local job holds the archive when the window closes: a synchronisation inside the
// full-text step of its catalogue, an import inside its commit, each with much left to do. The job
// gives the archive back at once, writing nothing more, and the writes behind it land within the
// close's bound, in the order of the calls, the send in the outbox without a request. What the job
// had not committed is gone (the synchronisation's catalogue); what it had committed stays (the
// import, whose commit had begun).
TEST_F(Closing, ALongLocalJobGivesTheArchiveBackAtOnce) {
  VELMORIN_NEED_SIGNING_KEY();
  constexpr int ARTICLES = 3000;
  struct Case {
    const char* job;
    test::HeldJob::At at;
    const char* articles;
  };
  const Case cases[] = {
      {"sync_now", test::HeldJob::At::full_text, R"([{"n":0}])"},
      {"import_pack", test::HeldJob::At::commit, R"([{"n":3000}])"},
  };
  std::ofstream(tmp / "big.velmorin", std::ios::binary) << articles_pack("2024-01-01", ARTICLES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    start();
    test::FakeSite site;
    test::ScopedEnv origin("VELMORIN_SITE", site.origin());
    site.route_path("GET", "/api/sync/catalog",
                    test::answer(200, Json{{"version", 2},
                                           {"cursor", "c1"},
                                           {"rows", catalog_rows("2024-01-01", ARTICLES)},
                                           {"ids", catalog_ids(ARTICLES)}}
                                          .dump()));
    site.route("GET", "/api/sync/meta", test::answer(200, R"({"topics":[],"abbreviations":[]})"));
    site.route("POST", "/send", test::answer(200, R"({"sent":"review"})"));
    // Every full-text row is built in the catalogue step: no body is wanted.
    ASSERT_EQ(exec("DELETE FROM articles; DELETE FROM wanted; DELETE FROM outbox; DELETE FROM kv; "
                   "INSERT INTO kv (key, value) VALUES ('download', 'chosen');" +
                   std::string(test::HeldJob::TRIGGERS)),
              "");

    test::HeldJob held(c.at, stopping->token());
    auto job = send(c.job, std::string(c.job) == "sync_now"
                               ? "{}"
                               : Json{{"path", (tmp / "big.velmorin").string()}}.dump());
    ASSERT_TRUE(held.wait_held());
    const std::pair<const char*, const char*> calls[] = {
        {"set_wanted", R"({"kind":"topic","value":"a","on":true})"},
        {"set_download_mode", R"({"mode":"all"})"},
        {"send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})"},
        {"set_wanted", R"({"kind":"topic","value":"b","on":true})"},
        {"set_wanted", R"({"kind":"topic","value":"a","on":false})"},
    };
    for (const auto& [command, args] : calls) send(command, args);

    EXPECT_TRUE(close(app::STOP_GRACE)) << "the close's bound ran out";
    EXPECT_FALSE(held.went_on()) << "the job went on writing after the stop";
    EXPECT_EQ(sql("SELECT value FROM wanted"), R"([{"value":"b"}])");
    EXPECT_EQ(sql("SELECT value FROM kv WHERE key = 'download'"), R"([{"value":"all"}])");
    EXPECT_EQ(sql("SELECT kind, fields FROM outbox"),
              R"([{"fields":"{\"title\":\"א\"}","kind":"submit"}])");
    held.release();
    ASSERT_TRUE(close());
    EXPECT_EQ(sql("SELECT count(*) AS n FROM articles"), c.articles);
    EXPECT_EQ(sql("PRAGMA integrity_check"), R"([{"integrity_check":"ok"}])");
    for (const Json& request : site.requests()) {
      EXPECT_NE(request["method"], "POST") << "the send was posted while the program closed";
    }
    EXPECT_EQ(exec("DROP TRIGGER held_docsize"), "");
  }
}

// Another program holds the archive's write lock when the window closes: the page's writes in
// line cannot run within the close's bound. They are not lost: the end of the run saves them, in
// the order of the calls, and the next start applies them before anything else writes, the send
// queued in the outbox with its attachment and posted nowhere.
TEST_F(Closing, WritesLeftInLineAreAppliedAtTheNextStart) {
  test::LockWaits lock_waits;
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route("POST", "/send", test::answer(200, R"({"sent":"review"})"));
  std::ofstream(tmp / "a.pdf") << "%PDF-1";
  db::Connection holder = db::open(archive->dir).value();
  ASSERT_TRUE(db::exec_batch(holder, "BEGIN IMMEDIATE"));

  const std::pair<const char*, std::string> calls[] = {
      {"set_wanted", R"({"kind":"topic","value":"a","on":true})"},
      {"set_download_mode", R"({"mode":"chosen"})"},
      {"send",
       Json{{"kind", "submit"}, {"fields", {{"title", "א"}}}, {"files", {(tmp / "a.pdf")}}}.dump()},
      {"set_wanted", R"({"kind":"topic","value":"b","on":true})"},
      {"remove", R"({"ids":[5]})"},
      {"discard_outbox", R"({"id":7})"},
      {"set_wanted", R"({"kind":"topic","value":"a","on":false})"},
  };
  for (const auto& [command, args] : calls) send(command, args);
  ASSERT_TRUE(lock_waits.wait_for_a_waiter()) << "no write waited for the archive's lock";
  app::end_run(*stopping, archive.get(), std::chrono::steady_clock::now() + app::STOP_GRACE);
  EXPECT_TRUE(std::filesystem::exists(archive->dir / app::JOURNAL_FILE));
  ASSERT_TRUE(db::exec_batch(holder, "ROLLBACK"));

  // The next start.
  start();
  EXPECT_EQ(call("set_wanted", R"({"kind":"topic","value":"c","on":true})"), "ok: null");
  EXPECT_EQ(sql("SELECT value FROM wanted ORDER BY value"), R"([{"value":"b"},{"value":"c"}])");
  EXPECT_EQ(sql("SELECT value FROM kv WHERE key = 'download'"), R"([{"value":"chosen"}])");
  EXPECT_EQ(sql("SELECT o.kind, o.fields, f.name, CAST(f.data AS TEXT) AS data FROM outbox o JOIN "
                "outbox_files f ON f.outbox_id = o.id"),
            R"([{"data":"%PDF-1","fields":"{\"title\":\"א\"}","kind":"submit","name":"a.pdf"}])");
  EXPECT_FALSE(std::filesystem::exists(archive->dir / app::JOURNAL_FILE));
  EXPECT_TRUE(site.requests().empty()) << "the send was posted";
}

// A send whose request the site has received when the window closes waits for the answer within
// the close's bound: answered, it is sent and not queued (it would be posted again); unanswered,
// it is queued, as a send that never reached the site.
TEST_F(Closing, ASendTheSiteReceivedWaitsForItsAnswer) {
  struct Case {
    bool site_answers;
    const char* outbox;
  };
  const Case cases[] = {
      {true, R"([{"n":0}])"},
      {false, R"([{"n":1}])"},
  };
  for (const Case& c : cases) {
    start();
    test::FakeSite site;
    test::ScopedEnv origin("VELMORIN_SITE", site.origin());
    Json held = test::answer(200, R"({"sent":"review"})");
    held["hold"] = true;
    site.route("POST", "/send", held);
    (void)call("discard_outbox", R"({"id":1})");

    auto sent = send("send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})");
    ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); }));
    auto closed = std::async(std::launch::async, [&] { return close(); });
    if (c.site_answers) site.release();
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(sql("SELECT count(*) AS n FROM outbox"), c.outbox) << c.site_answers;
    EXPECT_EQ(site.requests().size(), 1u);
  }
}

}  // namespace
