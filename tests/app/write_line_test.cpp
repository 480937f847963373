// The writing commands and the write line they share: who waits in it, who does not, what a fault
// inside does to it, and how the end of the run reaches the jobs that hold it or wait in it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include "app/archive.hpp"
#include "app/commands_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/lock_waits.hpp"
#include "support/packs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace commands_test;
using namespace std::chrono_literals;

// Every writing command waits for its place in the write line: while a job ahead holds the line,
// the command neither answers nor writes, and asks nothing of the site but what it fetches before
// it writes; once the line is free, the command does its work.
TEST_F(Commands, WritesWaitForTheLine) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route("GET", "/api/sync/catalog?since=2024-01-01",
             test::answer(200, R"({"version":2,"cursor":"c1","rows":[],"ids":[5]})"));
  site.route("GET", "/api/sync/meta", test::answer(200, R"({"topics":[],"abbreviations":[]})"));
  site.route("GET", "/api/sync/bodies?ids=5",
             test::answer(200, R"({"rows":[{"id":5,"updated_at":"2024-01-01","body_html":"<p/>",)"
                               R"("refs":[],"index_body":"גוף"}]})"));
  site.route("GET", "/api/source?ref=Berakhot%202a", test::answer(200, R"({"text":["א"]})"));
  site.route("POST", "/send", Json{{"drop", true}});  // unreachable: the send is queued
  std::ofstream(tmp / "a.velmorin", std::ios::binary) << one_article_pack("2024-01-01");

  // What the commands write, and how many requests the site received.
  auto written = [&] {
    return sql(
        "SELECT (SELECT count(*) FROM wanted) AS wanted, "
        "(SELECT value FROM kv WHERE key = 'download') AS mode, "
        "(SELECT value FROM kv WHERE key = 'cursor') AS cursor, "
        "(SELECT count(*) FROM articles) AS articles, "
        "(SELECT count(*) FROM articles WHERE body_html IS NOT NULL) AS bodies, "
        "(SELECT count(*) FROM source_cache) AS sources, "
        "(SELECT count(*) FROM outbox) AS outbox");
  };
  auto requests = [&] { return site.requests().size(); };
  struct Case {
    std::string command;
    std::string args;
    std::string want;
    // A command that fetches from the site asks it while the line is held, and waits only to
    // write what it fetched.
    bool fetches_first = false;
  };
  const Case cases[] = {
      {"set_wanted", R"({"kind":"topic","value":"שבת","on":true})", "ok: null"},
      {"set_download_mode", R"({"mode":"chosen"})", "ok: null"},
      {"import_pack", Json{{"path", (tmp / "a.velmorin").string()}}.dump(),
       R"(ok: {"created":"created 2024-01-01","added":1,"updated":0,"bodies":0,"removed":0,"skipped_older":0})"},
      {"sync_now", "{}",
       R"(ok: {"added":0,"updated":0,"removed":0,"bodies":0,"cursor":"c1","sent":0,"failed":0})"},
      {"download", R"({"ids":[5]})", "ok: 1", true},
      {"remove", R"({"ids":[5]})", "ok: 1"},
      {"source", R"({"ref":"Berakhot 2a"})", R"(ok: {"text":["א"]})", true},
      {"send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})",
       R"(ok: {"status":"queued"})"},
      {"discard_outbox", R"({"id":1})", "ok: null"},
  };
  for (const Case& c : cases) {
    const std::string before = written();
    const size_t asked = requests();
    HeldLine held(*archive);
    auto pending = send(c.command, c.args);
    EXPECT_EQ(pending.wait_for(250ms), std::future_status::timeout) << c.command;
    EXPECT_EQ(written(), before) << c.command;
    if (c.fetches_first) {
      EXPECT_TRUE(test::wait_until([&] { return requests() > asked; })) << c.command;
    } else {
      EXPECT_EQ(requests(), asked) << c.command;
    }
    held.release();
    EXPECT_EQ(pending.get(), c.want) << c.command;
    EXPECT_NE(written(), before) << c.command << " did nothing";
  }
}

// The writes land in the order of the calls, however many wait in the line together: each burst of
// set_wanted and set_download_mode calls is issued while the line is held, so that all of them
// wait at once, and the archive ends with the value of each command's last call.
TEST_F(Commands, WritesLandInTheOrderOfTheCalls) {
  // One letter a call, the two commands alternating: + and - set_wanted on and off, c and a the
  // download mode chosen and all.
  const std::string_view bursts[] = {"+c",   "c+",   "-a",    "a-",    "+c-",    "c+a",
                                     "+c-a", "a-c+", "+c-a+", "c+a-c", "+c-a+c", "c-a+c-"};
  constexpr int RUNS = 10;
  auto issue = [&](char op) {
    if (op == '+' || op == '-') {
      return send("set_wanted", Json{{"kind", "topic"}, {"value", "x"}, {"on", op == '+'}}.dump());
    }
    return send("set_download_mode", Json{{"mode", op == 'c' ? "chosen" : "all"}}.dump());
  };
  int wrong = 0;
  for (std::string_view burst : bursts) {
    const char last_wanted = burst[burst.find_last_of("+-")];
    const char last_mode =
        burst.find_last_of("ca") == std::string_view::npos ? 'a' : burst[burst.find_last_of("ca")];
    const std::string want = std::string(R"([{"mode":")") + (last_mode == 'c' ? "chosen" : "all") +
                             R"(","wanted":)" + (last_wanted == '+' ? "1" : "0") + "}]";
    for (int run = 0; run < RUNS; ++run) {
      // From the opposite of each final value, so that a burst whose last call was lost shows.
      ASSERT_EQ(call("set_wanted",
                     Json{{"kind", "topic"}, {"value", "x"}, {"on", last_wanted != '+'}}.dump()),
                "ok: null");
      ASSERT_EQ(
          call("set_download_mode", Json{{"mode", last_mode == 'c' ? "all" : "chosen"}}.dump()),
          "ok: null");
      HeldLine held(*archive);
      std::vector<std::future<std::string>> answers;
      for (char op : burst) answers.push_back(issue(op));
      held.release();
      for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(test::PATIENCE), std::future_status::ready) << burst;
        EXPECT_EQ(answer.get(), "ok: null") << burst;
      }
      const std::string got =
          sql("SELECT (SELECT value FROM kv WHERE key = 'download') AS mode, "
              "(SELECT count(*) FROM wanted WHERE kind = 'topic' AND value = 'x') AS wanted");
      EXPECT_EQ(got, want) << burst << " run " << run;
      if (got != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << std::size(bursts) * RUNS << " bursts";
}

TEST_F(Commands, OpenFailureIsRetried) {
  std::filesystem::remove_all(archive->dir);
  std::ofstream(archive->dir) << "x";
  EXPECT_EQ(call("set_download_mode", R"({"mode":"all"})"),
            "error: בנתיב של תיקיית הנתונים יש קובץ במקום תיקייה: יש להעביר אותו או לשנות את "
            "שמו. (\u2068File exists (os error 17)\u2069)");
  std::filesystem::remove(archive->dir);
  EXPECT_EQ(call("set_download_mode", R"({"mode":"all"})"), "ok: null");
}

// The site's commands: the search never waits for the write line; a source text comes from the
// site, is stored in its place in the line, and is then served from the cache.
TEST_F(Commands, SiteSearchAndSource) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route("GET", "/api/search?q=%D7%90%20b", test::answer(200, R"({"hits":[]})"));
  site.route("GET", "/api/source?ref=Berakhot%202a", test::answer(200, R"({"text":["א"]})"));

  HeldLine held(*archive);
  EXPECT_EQ(call("site_search", R"({"q":"א b"})"), R"(ok: {"hits":[]})");
  auto source = send("source", R"({"ref":"Berakhot 2a"})");
  EXPECT_EQ(source.wait_for(200ms), std::future_status::timeout);
  held.release();
  EXPECT_EQ(source.get(), R"(ok: {"text":["א"]})");

  site.reset();
  test::ScopedEnv offline("VELMORIN_SITE",
                          "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(call("source", R"({"ref":"Berakhot 2a"})"), R"(ok: {"text":["א"]})");
  EXPECT_EQ(call("site_search", R"({"q":"x"})"), "error: אין חיבור לאתר.");
  EXPECT_EQ(call("site_search", "{}"),
            "error: invalid args `q` for command `site_search`: command site_search missing "
            "required key q");
}

// A command that fetches from the site holds no write while the site answers: against a site that
// holds its answer, a set_wanted issued after the fetch began is answered meanwhile; once the site
// answers, what was fetched is written.
TEST_F(Commands, AFetchHoldsUpNoWrite) {
  struct Case {
    const char* command;
    const char* args;
    const char* path;
    const char* answer;
    const char* want;
    const char* written;
  };
  const Case cases[] = {
      {"source", R"({"ref":"Berakhot 2a"})", "/api/source", R"({"text":["א"]})",
       R"(ok: {"text":["א"]})", "SELECT count(*) AS n FROM source_cache"},
      {"download", R"({"ids":[5]})", "/api/sync/bodies",
       R"({"rows":[{"id":5,"updated_at":"2024-01-01","body_html":"<p/>","refs":[],"index_body":"גוף"}]})",
       "ok: 1", "SELECT count(*) AS n FROM articles WHERE body_html IS NOT NULL"},
  };
  ASSERT_EQ(exec("INSERT INTO articles (id, title, updated_at) VALUES (5, 'מיגו', '2024-01-01')"),
            "");
  for (const Case& c : cases) {
    test::FakeSite site;
    test::ScopedEnv origin("VELMORIN_SITE", site.origin());
    Json held = test::answer(200, c.answer);
    held["hold"] = true;
    site.route_path("GET", c.path, held);
    auto fetched = send(c.command, c.args);
    ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); })) << c.command;
    EXPECT_EQ(call("set_wanted", R"({"kind":"topic","value":"x","on":true})"), "ok: null")
        << c.command;
    EXPECT_EQ(fetched.wait_for(0s), std::future_status::timeout) << c.command;
    site.release();
    EXPECT_EQ(fetched.get(), c.want) << c.command;
    EXPECT_EQ(sql(c.written), R"([{"n":1}])") << c.command;
  }
}

// The synchronisation holds the write line across its requests: a set_wanted waits for it, a site
// search does not.
TEST_F(Commands, SyncHoldsTheLineAcrossItsRequests) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route_path("GET", "/api/sync/catalog", held_catalog());
  site.route("GET", "/api/sync/meta",
             test::answer(200, R"({"topics":["שבת"],"abbreviations":[]})"));
  site.route_path("GET", "/api/search", test::answer(200, R"({"hits":[]})"));

  auto synced = send("sync_now", "{}");
  // The synchronisation holds the line and waits for the site, which holds its answer.
  ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); }));
  auto wanted = send("set_wanted", R"({"kind":"topic","value":"שבת","on":true})");
  EXPECT_EQ(call("site_search", R"({"q":"x"})"), R"(ok: {"hits":[]})");
  EXPECT_EQ(wanted.wait_for(300ms), std::future_status::timeout);
  site.release();
  EXPECT_EQ(
      synced.get(),
      R"(ok: {"added":0,"updated":0,"removed":0,"bodies":0,"cursor":"c1","sent":0,"failed":0})");
  EXPECT_EQ(wanted.get(), "ok: null");

  test::ScopedEnv offline("VELMORIN_SITE",
                          "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(call("sync_now", "{}"), "error: אין חיבור לאתר.");
}

// The end of the run: the synchronisation that waits for the site is abandoned at once, the local
// write queued behind it still runs, the end waits for both within its bound, and a call that
// comes after it is not taken: its reply goes unanswered, and answers so as it goes.
TEST_F(Commands, StopEndsRunningAndQueuedJobs) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  // Never released: only the stop ends the synchronisation.
  site.route_path("GET", "/api/sync/catalog", held_catalog());

  auto synced = send("sync_now", "{}");
  ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); }));
  ASSERT_EQ(site.requests().size(), 1u);
  auto wanted = send("set_wanted", R"({"kind":"topic","value":"queued","on":true})");

  // The end asks both to stop and returns once they have, long before its bound: the
  // synchronisation's answer would never come.
  EXPECT_TRUE(close());
  auto later = send("set_wanted", R"({"kind":"topic","value":"later","on":true})");
  ASSERT_EQ(synced.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(synced.get(), "error: אין חיבור לאתר.");
  EXPECT_EQ(wanted.get(), "ok: null");
  commands.reset();
  ASSERT_EQ(later.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(later.get(), "error: " + std::string(shell::NO_ANSWER));
  EXPECT_EQ(sql("SELECT value FROM wanted"), R"([{"value":"queued"}])");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM kv WHERE key = 'cursor'"), R"([{"n":0}])");
}

// A fault inside a writing job poisons the write line for the rest of the run.
TEST(Writing, AFaultPoisonsTheLine) {
  test::TempDir tmp;
  app::Archive archive(tmp.path(), std::make_shared<app::Stopping>());
  auto run = [&](auto operation) {
    std::promise<std::string> result;
    app::writing<std::string>(archive, operation, [&](std::expected<std::string, std::string> r) {
      result.set_value(r ? *r : "error: " + r.error());
    });
    return result.get_future().get();
  };
  auto good = [](db::Connection&) -> std::expected<std::string, std::string> { return "7"; };
  EXPECT_EQ(run(good), "7");
  std::string fault = run([](db::Connection&) -> std::expected<std::string, std::string> {
    throw std::runtime_error("it \"broke\"");
  });
  EXPECT_EQ(fault, "error: task 2 panicked with message \"it \\\"broke\\\"\"");
  EXPECT_EQ(run(good), "error: poisoned lock: another task failed inside");
}

}  // namespace
