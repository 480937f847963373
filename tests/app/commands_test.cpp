// The page's commands, driven in-process as the page sends them, with no window.
#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/archive.hpp"
#include "app/context.hpp"
#include "app/run.hpp"
#include "common/fs.hpp"
#include "json/reader.hpp"
#include "pack/import.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/lock_waits.hpp"
#include "support/packs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using common::Json;
using namespace std::chrono_literals;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    ASSERT_TRUE(app::setup(app));
    archive = app.state<app::Archive>();
    ASSERT_TRUE(archive);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Sends one call (from `via`, to `to`); the future gives "ok: {json}", "error: {text}" or
  // "not taken".
  std::future<std::string> send(const std::string& command, const std::string& args,
                                shell::App* via = nullptr, app::Commands* to = nullptr) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::Call call{command, Json::parse(args), "main", via ? *via : app,
                     shell::Reply([promise](shell::Reply::Outcome o) {
                       promise->set_value(o ? "ok: " + *o : "error: " + o.error());
                     })};
    if (!(to ? *to : commands).dispatch(call)) promise->set_value("not taken");
    return future;
  }

  std::string call(const std::string& command, const std::string& args) {
    auto future = send(command, args);
    if (future.wait_for(test::PATIENCE) != std::future_status::ready) return "no answer";
    return future.get();
  }

  // An empty catalogue with the cursor "c1", its answer held back until the site is released.
  static Json held_catalog() {
    Json answer = test::answer(200, R"({"version":2,"cursor":"c1","rows":[],"ids":[]})");
    answer["hold"] = true;
    return answer;
  }

  // One value read straight from the archive.
  std::string sql(const std::string& text) {
    auto conn = db::open(archive->dir);
    auto rows = db::query(*conn, text, Json::array());
    return rows ? common::compact(*rows) : rows.error();
  }

  test::TempDir tmp;
  shell::App app{std::string(app::IDENTIFIER), nullptr};
  std::shared_ptr<app::Archive> archive;
  app::Commands commands{2};
};

TEST_F(Commands, NamesAreMatchedExactly) {
  for (const char* name : {"Query", "query ", "", "selftesT", "sync_nov", "unknown"}) {
    EXPECT_EQ(call(name, "{}"), "not taken") << name;
  }
}

TEST_F(Commands, Query) {
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"sql":"SELECT count(*) AS n FROM articles","params":[]})", R"(ok: [{"n":0}])"},
      {R"({"sql":"SELECT ?1 AS a","params":["א"],"extra":1})", R"(ok: [{"a":"א"}])"},
      {R"({"sql":"DELETE FROM articles","params":[]})",
       "error: attempt to write a readonly database"},
      {R"({"params":[]})",
       "error: invalid args `sql` for command `query`: command query missing required key sql"},
      {R"({"sql":"SELECT 1"})",
       "error: invalid args `params` for command `query`: command query missing required key "
       "params"},
      {R"({"sql":"SELECT 1","params":null})",
       "error: invalid args `params` for command `query`: invalid type: null, expected a "
       "sequence"},
      {R"({"sql":7,"params":[]})",
       "error: invalid args `sql` for command `query`: invalid type: integer `7`, expected a "
       "string"},
      {R"({"sql":1e20,"params":[]})",
       "error: invalid args `sql` for command `query`: invalid type: floating point "
       "`100000000000000000000.0`, expected a string"},
      {R"({"sql":"SELEC 1","params":[]})",
       "error: near \"SELEC\": syntax error in SELEC 1 at offset 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("query", c.args), c.want) << c.args;
}

TEST_F(Commands, QueryOpensTheReaderOnceItCan) {
  // The data directory's file is replaced by a directory: the open fails, the reader stays empty.
  std::filesystem::remove_all(archive->dir);
  std::filesystem::create_directories(archive->dir / "archive.sqlite");
  std::string failed = call("query", R"({"sql":"SELECT 1 AS n","params":[]})");
  EXPECT_EQ(failed,
            "error: unable to open database file: " + (archive->dir / "archive.sqlite").string());
  EXPECT_FALSE(archive->reader.connection);
  std::filesystem::remove_all(archive->dir);
  EXPECT_EQ(call("query", R"({"sql":"SELECT 1 AS n","params":[]})"), R"(ok: [{"n":1}])");
  EXPECT_TRUE(archive->reader.connection);
  sqlite3* first = archive->reader.connection->get();
  EXPECT_EQ(call("query", R"({"sql":"SELEC","params":[]})").substr(0, 6), "error:");
  EXPECT_EQ(call("query", R"({"sql":"SELECT 2 AS n","params":[]})"), R"(ok: [{"n":2}])");
  EXPECT_EQ(archive->reader.connection->get(), first);
}

// A read runs off the thread that dispatched it (the window's): the dispatcher returns while a
// read of seconds (one LIKE comparison, which no time budget interrupts) still runs, and the read
// answers later.
TEST_F(Commands, QueryRunsOffTheDispatchingThread) {
  auto slow = send("query", R"({"sql":"SELECT printf('%.*c', 1000000, 'a') LIKE '%' || )"
                            R"(printf('%.*c', 990, 'a') || 'b' AS v","params":[]})");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "answered before dispatch returned";
  ASSERT_EQ(slow.wait_for(120s), std::future_status::ready);
  // A slow (sanitised) build may pass the time budget in the statement's last steps.
  const std::string answer = slow.get();
  EXPECT_TRUE(answer == R"(ok: [{"v":0}])" || answer == "error: interrupted") << answer;
}

TEST_F(Commands, StateMissingBeforeSetup) {
  shell::App bare(std::string(app::IDENTIFIER), nullptr);
  auto answer = send("query", R"({"sql":"SELECT 1","params":[]})", &bare);
  EXPECT_EQ(answer.get(), "error: state not managed for field `archive` on command `query`");
}

TEST_F(Commands, SelftestAndUpdates) {
  auto rows = Json::parse(call("selftest", "{}").substr(4));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["detail"], archive->dir.string());
  for (const auto& row : rows) EXPECT_TRUE(row["ok"].get<bool>()) << row;
  EXPECT_TRUE(call("selftest", "{}").starts_with(R"(ok: [{"name":"יעד הבנייה","ok":true,)"));
  for (const char* args : {"{}", R"({"x":1})"}) {
    EXPECT_EQ(call("windows_check_for_updates", args), "error: WinSparkle is Windows-only");
  }
}

TEST_F(Commands, SetWantedAndDownloadMode) {
  struct Case {
    const char* command;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"set_wanted", R"({"kind":"masechta","value":"berakhot","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"masechta","value":"berakhot","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"topic","value":"","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"topic","value":" חזקה\u3000","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"topic","value":"מיגו","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"topic","value":"\tמיגו ","on":false})", "ok: null"},
      {"set_wanted", R"({"kind":"article","value":"7","on":true})", "ok: null"},
      {"set_wanted", R"({"kind":"article","value":"7","on":false})", "ok: null"},
      {"set_wanted", R"({"kind":"article","value":"8","on":false})", "ok: null"},
      {"set_wanted", R"({"kind":"Topic","value":"x","on":true})", "error: unknown kind"},
      {"set_wanted", R"({"kind":"topic ","value":"x","on":true})", "error: unknown kind"},
      {"set_wanted", R"({"kind":"topic","value":"x","on":1})",
       "error: invalid args `on` for command `set_wanted`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_wanted", R"({"kind":"topic","on":true})",
       "error: invalid args `value` for command `set_wanted`: command set_wanted missing "
       "required key value"},
      {"set_download_mode", R"({"mode":"Chosen"})", "ok: null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.args;
  EXPECT_EQ(sql("SELECT kind, value FROM wanted ORDER BY kind, value"),
            R"([{"kind":"masechta","value":"berakhot"},{"kind":"topic","value":""},)"
            R"({"kind":"topic","value":"חזקה"}])");

  const std::pair<const char*, const char*> modes[] = {
      {"chosen", "chosen"}, {"Chosen", "all"}, {"", "all"}, {"all", "all"}, {"x", "all"}};
  for (const auto& [mode, stored] : modes) {
    EXPECT_EQ(call("set_download_mode", Json{{"mode", mode}}.dump()), "ok: null");
    EXPECT_EQ(sql("SELECT value FROM kv WHERE key = 'download'"),
              Json::array({Json{{"value", stored}}}).dump())
        << mode;
  }
}

// A pack of one article, `stamp` its time stamps.
std::string one_article_pack(const std::string& stamp);

// Every writing command waits for the write lock: while it is held, the command neither answers,
// nor writes, nor asks anything of the site; once it is free, the command does its work.
TEST_F(Commands, WritesWaitForTheLock) {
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
  auto state = [&] {
    return sql("SELECT (SELECT count(*) FROM wanted) AS wanted, "
               "(SELECT value FROM kv WHERE key = 'download') AS mode, "
               "(SELECT value FROM kv WHERE key = 'cursor') AS cursor, "
               "(SELECT count(*) FROM articles) AS articles, "
               "(SELECT count(*) FROM articles WHERE body_html IS NOT NULL) AS bodies, "
               "(SELECT count(*) FROM source_cache) AS sources, "
               "(SELECT count(*) FROM outbox) AS outbox") +
           " requests=" + std::to_string(site.requests().size());
  };
  struct Case {
    std::string command;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"set_wanted", R"({"kind":"topic","value":"שבת","on":true})", "ok: null"},
      {"set_download_mode", R"({"mode":"chosen"})", "ok: null"},
      {"import_pack", Json{{"path", (tmp / "a.velmorin").string()}}.dump(),
       R"(ok: {"created":"created 2024-01-01","added":1,"updated":0,"bodies":0,"removed":0,"skipped_older":0})"},
      {"sync_now", "{}",
       R"(ok: {"added":0,"updated":0,"removed":0,"bodies":0,"cursor":"c1","sent":0,"failed":0})"},
      {"download", R"({"ids":[5]})", "ok: 1"},
      {"remove", R"({"ids":[5]})", "ok: 1"},
      {"source", R"({"ref":"Berakhot 2a"})", R"(ok: {"text":["א"]})"},
      {"send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})",
       R"(ok: {"status":"queued"})"},
      {"discard_outbox", R"({"id":1})", "ok: null"},
  };
  for (const Case& c : cases) {
    const std::string before = state();
    archive->write_lock->lock();
    auto pending = send(c.command, c.args);
    EXPECT_EQ(pending.wait_for(250ms), std::future_status::timeout) << c.command;
    EXPECT_EQ(state(), before) << c.command;
    archive->write_lock->unlock();
    EXPECT_EQ(pending.get(), c.want) << c.command;
    EXPECT_NE(state(), before) << c.command << " did nothing";
  }
}

TEST_F(Commands, OpenFailureIsRetried) {
  std::filesystem::remove_all(archive->dir);
  std::ofstream(archive->dir) << "x";
  EXPECT_EQ(call("set_download_mode", R"({"mode":"all"})"), "error: File exists (os error 17)");
  std::filesystem::remove(archive->dir);
  EXPECT_EQ(call("set_download_mode", R"({"mode":"all"})"), "ok: null");
}

// The site's commands: the search never waits for the write lock; a source text comes from the
// site under the lock and is then served from the cache.
TEST_F(Commands, SiteSearchAndSource) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route("GET", "/api/search?q=%D7%90%20b", test::answer(200, R"({"hits":[]})"));
  site.route("GET", "/api/source?ref=Berakhot%202a", test::answer(200, R"({"text":["א"]})"));

  archive->write_lock->lock();
  EXPECT_EQ(call("site_search", R"({"q":"א b"})"), R"(ok: {"hits":[]})");
  auto source = send("source", R"({"ref":"Berakhot 2a"})");
  EXPECT_EQ(source.wait_for(200ms), std::future_status::timeout);
  archive->write_lock->unlock();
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

// The synchronisation holds the write lock across its requests: a set_wanted waits for it, a site
// search does not.
TEST_F(Commands, SyncHoldsTheLockAcrossItsRequests) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route_path("GET", "/api/sync/catalog", held_catalog());
  site.route("GET", "/api/sync/meta",
             test::answer(200, R"({"topics":["שבת"],"abbreviations":[]})"));
  site.route_path("GET", "/api/search", test::answer(200, R"({"hits":[]})"));

  auto synced = send("sync_now", "{}");
  // The synchronisation has the lock and waits for the site, which holds its answer.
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

// The end of the run: the synchronisation that waits for the site is abandoned at once, the write
// queued behind it gives up unapplied, the end waits for both within its bound, and what comes
// after is dropped. Nothing is answered: the page has gone.
TEST_F(Commands, StopEndsRunningAndQueuedJobs) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  // Never released: only the stop ends the synchronisation.
  site.route_path("GET", "/api/sync/catalog", held_catalog());
  auto stopping = std::make_shared<app::Stopping>();
  std::optional<app::Commands> stoppable(std::in_place, 2, stopping);
  auto send_to = [&](const std::string& command, const std::string& args) {
    return send(command, args, nullptr, &*stoppable);
  };

  auto synced = send_to("sync_now", "{}");
  ASSERT_TRUE(test::wait_until([&] { return !site.requests().empty(); }));
  ASSERT_EQ(site.requests().size(), 1u);
  // The write waits for the lock on a blocking thread of its own, started for it.
  const size_t threads = test::thread_count();
  auto wanted = send_to("set_wanted", R"({"kind":"topic","value":"queued","on":true})");
  EXPECT_TRUE(test::wait_until([&] { return test::thread_count() > threads; }));

  // The end asks both to stop and returns once they have, long before its bound: the
  // synchronisation's answer would never come.
  EXPECT_TRUE(stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
  auto later = send_to("set_wanted", R"({"kind":"topic","value":"later","on":true})");
  // A call that was not answered by then never is: once the commands are gone (a task dropped
  // before it began is freed with them), each reply was destroyed unsent.
  stoppable.reset();
  for (auto* unanswered : {&synced, &wanted, &later}) {
    ASSERT_EQ(unanswered->wait_for(0s), std::future_status::ready);
    EXPECT_THROW(unanswered->get(), std::future_error);
  }
  EXPECT_EQ(sql("SELECT count(*) AS n FROM wanted"), R"([{"n":0}])");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM kv WHERE key = 'cursor'"), R"([{"n":0}])");
}

// The bodies, the outbox and their argument checks, as the page sends them.
TEST_F(Commands, BodiesAndSends) {
  test::FakeSite site;
  test::ScopedEnv origin("VELMORIN_SITE", site.origin());
  site.route("POST", "/send", test::answer(200, R"({"sent":"review"})"));
  std::ofstream(tmp / "a.pdf") << "%PDF";
  std::string pdf = (tmp / "a.pdf").string();
  std::string missing = (tmp / "missing.pdf").string();
  struct Case {
    std::string command;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"download", R"({"ids":[]})", "ok: 0"},
      {"remove", R"({"ids":[]})", "ok: 0"},
      {"remove", R"({"ids":[1.5]})",
       "error: invalid args `ids` for command `remove`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"download", R"({"ids":[9223372036854775808]})",
       "error: invalid args `ids` for command `download`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"download", R"({"ids":["1"]})",
       "error: invalid args `ids` for command `download`: invalid type: string \"1\", expected "
       "i64"},
      {"send", Json{{"kind", "Submit"}, {"fields", Json::object()}, {"files", {missing}}}.dump(),
       "error: unknown kind"},
      {"send",
       Json{{"kind", "submit"}, {"fields", Json::object()}, {"files", {pdf, missing, pdf}}}.dump(),
       "error: הקובץ לא נפתח: No such file or directory (os error 2)"},
      {"send", R"({"kind":"submit","fields":[],"files":[]})",
       "error: invalid args `fields` for command `send`: invalid type: sequence, expected a map"},
      {"send", Json{{"kind", "submit"}, {"fields", {{"title", "א"}}}, {"files", {pdf}}}.dump(),
       R"(ok: {"status":"sent","answer":{"sent":"review"}})"},
      {"discard_outbox", R"({"id":99})", "ok: null"},
      {"discard_outbox", R"({"id":"99"})",
       "error: invalid args `id` for command `discard_outbox`: invalid type: string \"99\", "
       "expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.args;
  auto posted = site.requests();
  ASSERT_EQ(posted.size(), 1u);  // the refused sends reached nothing
  EXPECT_EQ(posted[0]["request_line"], "POST /send HTTP/1.1");

  // With the site down the send waits in the outbox, and discarding it drops it with its file.
  test::ScopedEnv offline("VELMORIN_SITE",
                          "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(
      call("send", Json{{"kind", "submit"}, {"fields", {{"title", "ב"}}}, {"files", {pdf}}}.dump()),
      R"(ok: {"status":"queued"})");
  EXPECT_EQ(sql("SELECT id, kind, fields FROM outbox"),
            R"([{"fields":"{\"title\":\"ב\"}","id":1,"kind":"submit"}])");
  EXPECT_EQ(call("discard_outbox", R"({"id":1})"), "ok: null");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM outbox) + (SELECT count(*) FROM outbox_files) AS n"),
            R"([{"n":0}])");
}

// A pack of `count` articles from id 5 on, `stamp` their time stamps.
std::string articles_pack(const std::string& stamp, int count = 1) {
  Json ids = Json::array();
  Json catalog = Json::array();
  for (int id = 5; id < 5 + count; ++id) {
    ids.push_back(id);
    catalog.push_back({{"id", id},
                       {"title", "מיגו"},
                       {"type", "chabura"},
                       {"topics", Json::array()},
                       {"version", 1},
                       {"updated_at", stamp},
                       {"views", 0},
                       {"size", 10},
                       {"index", {{"title", "מיגו"}, {"body", ""}}}});
  }
  Json pack = {{"format", "velmorin-pack"},
               {"version", 2},
               {"created", "created " + stamp},
               {"cursor", stamp},
               {"ids", ids},
               {"catalog", catalog},
               {"bodies", Json::array()},
               {"meta", {{"topics", Json::array()}, {"abbreviations", Json::array()}}}};
  return test::make_pack(common::compact(pack));
}

std::string one_article_pack(const std::string& stamp) { return articles_pack(stamp); }

TEST_F(Commands, ImportPack) {
  VELMORIN_NEED_SIGNING_KEY();
  std::ofstream(tmp / "a.velmorin", std::ios::binary) << one_article_pack("2024-01-01");
  std::ofstream(tmp / "bad.velmorin") << "not a pack";
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {(tmp / "a.velmorin").string(),
       R"(ok: {"created":"created 2024-01-01","added":1,"updated":0,"bodies":0,"removed":0,"skipped_older":0})"},
      {(tmp / "missing").string(), "error: הקובץ לא נפתח: No such file or directory (os error 2)"},
      {tmp.path().string(), "error: הקובץ לא נפתח: Is a directory (os error 21)"},
      {(tmp / "fifo").string(), "error: הקובץ לא נפתח: not a regular file"},
      {"/dev/zero", "error: הקובץ לא נפתח: not a regular file"},
      {(tmp / "bad.velmorin").string(), "error: זה לא קובץ מאגר."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("import_pack", Json{{"path", c.path}}.dump()), c.want) << c.path;
  }
  EXPECT_EQ(sql("SELECT id, title FROM articles"), R"([{"id":5,"title":"מיגו"}])");
  EXPECT_EQ(call("import_pack", R"({"path":5})"),
            "error: invalid args `path` for command `import_pack`: invalid type: integer `5`, "
            "expected a string");
}

// The events an application sends, each as "{event} {payload}", and a wait for them. Any thread.
class EventLog {
 public:
  shell::App::EventSink sink() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event + " " + payload.dump());
      changed_.notify_all();
    };
  }
  // True once `n` events have come, false when they have not within `limit`.
  bool wait_for(size_t n, std::chrono::milliseconds limit = test::PATIENCE) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The shipped archive is imported at the first start into an empty archive, once; the page hears
// of it through "archive-changed".
TEST(FirstRun, ImportsTheShippedArchiveOnce) {
  VELMORIN_NEED_SIGNING_KEY();
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  EventLog log;
  shell::App app(std::string(app::IDENTIFIER), log.sink(), tmp / "resources");
  std::filesystem::create_directories(tmp / "resources");
  auto shipped = tmp / "resources" / "archive.velmorin";
  auto dir = app.app_data_dir().value();

  // A pack that fails its check is not recorded: the next start tries again. The page is told
  // that the import has ended, so that it stops saying that one runs.
  std::ofstream(shipped, std::ios::binary) << "not a pack";
  ASSERT_TRUE(app::setup(app));
  ASSERT_TRUE(log.wait_for(1));
  auto conn = db::open(dir);
  EXPECT_EQ(db::kv_get(*conn, "bundled_imported"), std::nullopt);
  EXPECT_EQ(db::kv_get(*conn, "bundled_importing"), std::nullopt);

  // From the setup's return until the import has ended, the archive says that the import runs or
  // that it ran: the page's first reads never take the archive being filled for an empty one.
  std::ofstream(shipped, std::ios::binary | std::ios::trunc) << articles_pack("2024-03-01", 2000);
  ASSERT_TRUE(app::setup(app));
  EXPECT_TRUE(db::kv_get(*conn, "bundled_importing") || db::kv_get(*conn, "bundled_imported"));
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.events(), std::vector<std::string>(2, "archive-changed null"));
  EXPECT_EQ(db::kv_get(*conn, "bundled_imported"), "created 2024-03-01");
  EXPECT_EQ(db::kv_get(*conn, "bundled_importing"), std::nullopt);

  // Emptied again, the archive is still not given the shipped archive: the key is there. A mark
  // of an import that a killed run left behind goes at the next start.
  ASSERT_TRUE(db::exec_batch(*conn, "DELETE FROM articles"));
  ASSERT_TRUE(db::kv_set(*conn, "bundled_importing", "1"));
  const size_t threads = test::thread_count();
  ASSERT_TRUE(app::setup(app));
  EXPECT_EQ(db::kv_get(*conn, "bundled_importing"), std::nullopt);
  // An import started all the same would have told the page before its thread ended: the test
  // waits for the process's threads to be back to their number.
  ASSERT_TRUE(test::wait_until([&] { return test::thread_count() == threads; }));
  EXPECT_EQ(log.events().size(), 2u);
}

// The end of the run reaches the first-run import: blocked where no stop reaches (SQLite's busy
// wait) it outlasts the end's bound, then stops at its first batch and rolls back; nothing is
// recorded and the page is not told.
TEST(FirstRun, StopsWithTheRun) {
  VELMORIN_NEED_SIGNING_KEY();
  test::LockWaits lock_waits;
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  std::atomic<int> events = 0;
  shell::App app(
      std::string(app::IDENTIFIER), [&](const std::string&, const Json&) { ++events; },
      tmp / "resources");
  std::filesystem::create_directories(tmp / "resources");
  std::ofstream(tmp / "resources" / "archive.velmorin", std::ios::binary)
      << one_article_pack("2024-03-01");
  auto dir = app.app_data_dir().value();
  ASSERT_TRUE(db::open(dir));
  auto holder = db::open(dir);
  ASSERT_TRUE(db::exec_batch(*holder, "BEGIN IMMEDIATE"));

  auto stopping = std::make_shared<app::Stopping>();
  ASSERT_TRUE(app::setup(app, stopping));
  ASSERT_TRUE(lock_waits.wait_for_a_waiter()) << "the import never waited for SQLite's lock";
  // The end's bound passes while the import still waits: the end does not wait for it, which it
  // would until the busy time-out if it did.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stopping->stop(start + 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, db::BUSY_TIMEOUT);
  ASSERT_TRUE(db::exec_batch(*holder, "ROLLBACK"));
  EXPECT_TRUE(stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
  EXPECT_EQ(db::kv_get(*holder, "bundled_imported"), std::nullopt);
  EXPECT_EQ(db::query(*holder, "SELECT count(*) AS n FROM articles", Json::array()),
            Json::parse(R"([{"n":0}])"));
  EXPECT_EQ(events, 0);
}

// A fault thrown inside the first-run import (memory running out, a bug, something that is no
// exception at all) ends that import as a failed one: the program goes on, what the import had
// written is rolled back, nothing is recorded, and the page is told that the import has ended; the
// next start imports again, which also shows that the import left the write lock free.
TEST(FirstRun, AFaultIsAFailedImport) {
  VELMORIN_NEED_SIGNING_KEY();
  for (const test::Fault& fault : test::FAULTS) {
    SCOPED_TRACE(fault.name);
    test::TempDir tmp;
    test::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
    EventLog log;
    shell::App app(std::string(app::IDENTIFIER), log.sink(), tmp / "resources");
    std::filesystem::create_directories(tmp / "resources");
    std::ofstream(tmp / "resources" / "archive.velmorin", std::ios::binary)
        << one_article_pack("2024-03-01");

    // The stand-in writes a row inside its transaction, then fails.
    std::promise<void> reached;
    auto faulty = [&](db::Connection& conn, std::string_view,
                      std::stop_token) -> std::expected<pack::Imported, std::string> {
      auto tx = db::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error());
      auto wrote = db::exec_batch(
          conn, "INSERT INTO articles (id, title, updated_at) VALUES (9, 'half', 'u')");
      if (!wrote) return std::unexpected(wrote.error());
      reached.set_value();
      fault.raise();
      return pack::Imported{};
    };
    ASSERT_TRUE(app::setup(app, std::make_shared<app::Stopping>(), faulty));
    ASSERT_EQ(reached.get_future().wait_for(test::PATIENCE), std::future_status::ready);
    ASSERT_TRUE(log.wait_for(1)) << "the page was not told that the import ended";
    EXPECT_EQ(log.events(), std::vector<std::string>{"archive-changed null"});

    auto dir = app.app_data_dir().value();
    {
      auto conn = db::open(dir);
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_EQ(db::kv_get(*conn, "bundled_imported"), std::nullopt);
      EXPECT_EQ(db::kv_get(*conn, "bundled_importing"), std::nullopt);
      EXPECT_EQ(db::query(*conn, "SELECT count(*) AS n FROM articles", Json::array()),
                Json::parse(R"([{"n":0}])"));
    }

    ASSERT_TRUE(app::setup(app));
    ASSERT_TRUE(log.wait_for(2)) << "the next start did not import";
    auto conn = db::open(dir);
    EXPECT_EQ(db::kv_get(*conn, "bundled_imported"), "created 2024-03-01");
  }
}

// A start whose setup fails gives the line for standard error and the notice that tells the user
// what failed, the archive's file, and that the archive was not changed.
TEST(Setup, AFailureTellsWhatFailedWhereAndThatNothingChanged) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const auto not_db = tmp / "not-db";
  std::filesystem::create_directories(not_db / app::IDENTIFIER);
  std::ofstream(not_db / app::IDENTIFIER / "archive.sqlite") << std::string(4096, 'x');
  auto in_line = [](const std::string& text) { return "\u2066" + text + "\u2069"; };
  const std::string unchanged = "\nדבר לא שונה בקובץ המאגר.";
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string error;
    std::string heading;
    std::string details;
  };
  const Case cases[] = {
      {(tmp / "file").string(), std::nullopt, "Not a directory (os error 20)",
       "לא ניתן לפתוח את המאגר.",
       "המאגר: " + in_line((tmp / "file" / app::IDENTIFIER / "archive.sqlite").string()) +
           "\nהשגיאה: " + in_line("Not a directory (os error 20)") + unchanged},
      {not_db.string(), std::nullopt, "file is not a database", "לא ניתן לפתוח את המאגר.",
       "המאגר: " + in_line((not_db / app::IDENTIFIER / "archive.sqlite").string()) +
           "\nהשגיאה: " + in_line("file is not a database") + unchanged},
      {std::nullopt, std::nullopt, "unknown path", "לא נמצאה התיקייה שבה נשמר המאגר.",
       "השגיאה: " + in_line("unknown path") + unchanged},
  };
  for (const Case& c : cases) {
    test::ScopedEnv data("XDG_DATA_HOME", c.data_home);
    test::ScopedEnv home("HOME", c.home);
    shell::App app(std::string(app::IDENTIFIER), nullptr);
    auto done = app::setup(app);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().error, c.error);
    EXPECT_EQ(done.error().notice.title, "Velmorin לא נפתח");
    EXPECT_EQ(done.error().notice.heading, c.heading) << c.error;
    EXPECT_EQ(done.error().notice.details, c.details) << c.error;
  }
}

// The archive file that the build put among the resources beside the executable opens under the
// built-in key; signed by the build itself, it holds the sample content.
TEST(ShippedPack, OpensUnderTheBuiltInKey) {
  auto shipped = std::filesystem::path(VELMORIN_BINARY_DIR) / "resources" / "archive.velmorin";
  if (!VELMORIN_SHIPS_SAMPLE && !std::filesystem::exists(shipped)) {
    GTEST_SKIP()
        << "skipped: this build ships no archive file (it was given VELMORIN_PACK_PUBLIC_KEY "
           "and no VELMORIN_SHIPPED_PACK)";
  }
  auto bytes = common::read_file(shipped);
  ASSERT_TRUE(bytes) << bytes.error();
  auto opened = pack::open_pack(*bytes);
  ASSERT_TRUE(opened) << opened.error();
  if (VELMORIN_SHIPS_SAMPLE) {
    auto text = common::read_file(std::filesystem::path(VELMORIN_SOURCE_DIR) / "resources" /
                                  "sample-archive.json");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*opened, json::read_text<json::Pack>(*text).value());
  }
}

// A fault inside a writing job poisons the write lock for the rest of the run.
TEST(Writing, AFaultPoisonsTheLock) {
  test::TempDir tmp;
  app::Archive archive;
  archive.dir = tmp.path();
  app::Runtime runtime(1);
  auto run = [&](auto operation) {
    std::promise<std::string> result;
    app::writing<std::string>(runtime, archive, operation,
                              [&](std::expected<std::string, std::string> r) {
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
