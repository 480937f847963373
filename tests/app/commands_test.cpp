// The page's commands, driven in-process as the page sends them, with no window: the reads, the
// settings, the bodies and sends, the import.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/commands_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/packs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace commands_test;
using namespace std::chrono_literals;

// Apart from the empty string and `unknown`, each name is a real command's name changed slightly:
// a capital, a trailing space, a wrong last letter. The matching neither trims nor folds case, and
// a name that matches nothing gives an outcome of its own, apart from an `error:` answer.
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
  // Both keys are required, and an absent key is told apart from a null one. A key the command
  // does not use, such as `extra`, is ignored. `?1` takes the first element of `params`. The
  // DELETE shows that the page's SQL cannot write, and 1e20 that a float is spelled out in full,
  // with its `.0`, in the message.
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
  // A directory at the file's own path makes the open fail whatever the user's rights, which a
  // permission change would not do for root.
  std::filesystem::create_directories(archive->dir / "archive.sqlite");
  std::string failed = call("query", R"({"sql":"SELECT 1 AS n","params":[]})");
  EXPECT_EQ(failed,
            "error: unable to open database file: " + (archive->dir / "archive.sqlite").string());
  // The failed open must leave nothing behind in `reader`, since the next query opens it only if
  // it is still empty.
  EXPECT_FALSE(archive->reader);
  std::filesystem::remove_all(archive->dir);
  // The whole data directory was just removed, so this query has to succeed with no file to start
  // from.
  EXPECT_EQ(call("query", R"({"sql":"SELECT 1 AS n","params":[]})"), R"(ok: [{"n":1}])");
  EXPECT_TRUE(archive->reader);
  // The raw handle is kept to compare at the end: a statement that fails is the statement's fault
  // alone, and the reader must go on with the same connection rather than open another.
  sqlite3* first = archive->reader->get();
  EXPECT_EQ(call("query", R"({"sql":"SELEC","params":[]})").substr(0, 6), "error:");
  EXPECT_EQ(call("query", R"({"sql":"SELECT 2 AS n","params":[]})"), R"(ok: [{"n":2}])");
  EXPECT_EQ(archive->reader->get(), first);
}

// A read runs off the thread that dispatched it (the window's): the dispatcher returns while a
// read of seconds (one LIKE comparison, which no time budget interrupts) still runs, and the read
// answers later.
TEST_F(Commands, QueryRunsOffTheDispatchingThread) {
  // The text is a million letters `a` and the pattern is `%`, 990 letters `a` and a `b`. The `b`
  // never occurs, so nearly every starting position compares about 990 letters before it fails,
  // roughly a thousand million steps in all, and the answer is 0.
  auto slow = send("query", R"({"sql":"SELECT printf('%.*c', 1000000, 'a') LIKE '%' || )"
                            R"(printf('%.*c', 990, 'a') || 'b' AS v","params":[]})");
  // A wait of zero only looks at the state: `timeout` here means that the dispatch came back
  // before the read had answered.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "answered before dispatch returned";
  // This must be an assertion that ends the test, because `get()` below would otherwise block
  // without limit on a read that never answers.
  ASSERT_EQ(slow.wait_for(120s), std::future_status::ready);
  // A slow (sanitised) build may pass the time budget in the statement's last steps.
  const std::string answer = slow.get();
  EXPECT_TRUE(answer == R"(ok: [{"v":0}])" || answer == "error: interrupted") << answer;
}

// Every command that uses the archive says so when it is not there, whether it reads or writes.
TEST_F(Commands, StateMissingBeforeSetup) {
  // This application has not been through the setup, so it has no archive. The fixture's own
  // application has one, which is why `&bare` is passed to `send`.
  shell::App bare(std::string(app::IDENTIFIER), nullptr);
  const std::pair<const char*, const char*> calls[] = {
      {"query", R"({"sql":"SELECT 1","params":[]})"},
      {"set_wanted", R"({"kind":"topic","value":"x","on":true})"},
      {"sync_now", "{}"},
      {"source", R"({"ref":"x"})"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(
        send(command, args, &bare).get(),
        "error: state not managed for field `archive` on command `" + std::string(command) + "`");
  }
}

TEST_F(Commands, SelftestAndUpdates) {
  // `substr(4)` cuts the `ok: ` in front of the JSON.
  auto rows = Json::parse(call("selftest", "{}").substr(4));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["detail"], archive->dir.string());
  for (const auto& row : rows) EXPECT_TRUE(row["ok"].get<bool>()) << row;
  // The raw text is compared as well, since parsing would hide the order of the keys that the page
  // receives.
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
  // The cases run in order on one archive and build on each other. Turning on a value twice keeps
  // one row, and turning off one that was never on (article 8) is no error. Values are trimmed,
  // also of wide spaces such as U+3000, so the padded `מיגו` turned off removes the plain one
  // turned on before it. The kind is not trimmed or case-folded.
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
  // Three rows remain: the doubled masechta, the empty topic, which is stored as it is, and the
  // trimmed topic. The topic and the article that were turned off again are gone.
  EXPECT_EQ(sql("SELECT kind, value FROM wanted ORDER BY kind, value"),
            R"([{"kind":"masechta","value":"berakhot"},{"kind":"topic","value":""},)"
            R"({"kind":"topic","value":"חזקה"}])");

  // Only the exact word `chosen` is stored as such; anything else is accepted and stored as `all`.
  // Having `chosen` first means that the next case must replace a different value, not find `all`
  // already there.
  const std::pair<const char*, const char*> modes[] = {
      {"chosen", "chosen"}, {"Chosen", "all"}, {"", "all"}, {"all", "all"}, {"x", "all"}};
  for (const auto& [mode, stored] : modes) {
    EXPECT_EQ(call("set_download_mode", Json{{"mode", mode}}.dump()), "ok: null");
    // The whole result is compared, so a mode that added a second row instead of replacing the
    // first would fail too.
    EXPECT_EQ(sql("SELECT value FROM kv WHERE key = 'download'"),
              Json::array({Json{{"value", stored}}}).dump())
        << mode;
  }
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
  // `Submit` comes with a missing file and still answers `unknown kind`, so the kind is checked
  // before the files are opened. One missing file between two good ones refuses the whole send.
  // 9223372036854775808 is 2^63, one more than an i64 holds. Discarding an id that is not there is
  // no error.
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
       "error: הקובץ לא נפתח: \u2068No such file or directory (os error 2)\u2069"},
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
  // This is the only row, so the send that the site took earlier left none. The fields are stored
  // as JSON text, hence the escaped quotes.
  EXPECT_EQ(sql("SELECT id, kind, fields FROM outbox"),
            R"([{"fields":"{\"title\":\"ב\"}","id":1,"kind":"submit"}])");
  EXPECT_EQ(call("discard_outbox", R"({"id":1})"), "ok: null");
  // Counts cannot be negative, so a sum of 0 proves both tables empty: the file's row went with
  // its sending.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM outbox) + (SELECT count(*) FROM outbox_files) AS n"),
            R"([{"n":0}])");
}

// A cancel of a sending that a synchronisation's replay is posting waits for the post's outcome and
// tells it: taken by the site, the sending had already gone, and nothing is left to cancel;
// refused, its row goes and the site's reason comes back; not reached, it is cancelled as any
// waiting sending is (null).
TEST_F(Commands, ACancelTellsWhatBecameOfTheSending) {
  struct Case {
    const char* name;
    Json post;
    const char* want;
  };
  // The reason given for a refusal is the message inside the site's `errors` object, not the
  // object itself. An empty raw reply stands for a post that got no answer.
  const Case cases[] = {
      {"taken", test::answer(200, R"({"sent":"review"})"), R"(ok: {"status":"sent"})"},
      {"refused", test::answer(400, R"({"errors":{"title":"חסרה כותרת"}})"),
       R"(ok: {"status":"refused","reason":"חסרה כותרת"})"},
      {"not reached", Json{{"raw", ""}}, "ok: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block limits the closed port to the queuing; the variable is restored before the
      // fake site's address is set.
      test::ScopedEnv offline("VELMORIN_SITE",
                              "http://127.0.0.1:" + std::to_string(test::closed_port()));
      ASSERT_EQ(call("send", R"({"kind":"submit","fields":{"title":"א"},"files":[]})"),
                R"(ok: {"status":"queued"})");
    }
    // Each round ends with an empty outbox, so the highest id is the sending queued just above.
    const int64_t id = Json::parse(sql("SELECT max(id) AS id FROM outbox"))[0]["id"];
    test::FakeSite site;
    test::ScopedEnv origin("VELMORIN_SITE", site.origin());
    site.route_path("GET", "/api/sync/catalog",
                    test::answer(200, R"({"version":2,"cursor":"c1","rows":[],"ids":[]})"));
    site.route("GET", "/api/sync/meta", test::answer(200, R"({"topics":[],"abbreviations":[]})"));
    Json post = c.post;
    // The site holds its answer to the post until `release()`, which keeps the sending in flight
    // while the cancel arrives.
    post["hold"] = true;
    site.route("POST", "/send", post);

    auto synced = send("sync_now", "{}");
    // The cancel may only be sent once the post has reached the site. Sent earlier, it could find
    // the sending still waiting and simply drop it, and the three outcomes would not differ.
    ASSERT_TRUE(test::wait_until([&] {
      for (const Json& request : site.requests()) {
        if (request["method"] == "POST") return true;
      }
      return false;
    })) << "the replay never posted";
    auto cancelled = send("discard_outbox", Json{{"id", id}}.dump());
    EXPECT_EQ(cancelled.wait_for(300ms), std::future_status::timeout) << "answered before the post";
    // The release has to come before `get()`, since the cancel answers only after the post has its
    // outcome.
    site.release();
    EXPECT_EQ(cancelled.get(), c.want);
    EXPECT_TRUE(synced.get().starts_with("ok: ")) << synced.get();
    EXPECT_EQ(sql("SELECT count(*) AS n FROM outbox"), R"([{"n":0}])");
  }
}

TEST_F(Commands, ImportPack) {
  VELMORIN_NEED_SIGNING_KEY();
  std::ofstream(tmp / "a.velmorin", std::ios::binary) << one_article_pack("2024-01-01");
  std::ofstream(tmp / "bad.velmorin") << "not a pack";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // import must therefore refuse it without waiting, just as it must refuse `/dev/zero`, which
  // never ends.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {(tmp / "a.velmorin").string(),
       R"(ok: {"created":"created 2024-01-01","added":1,"updated":0,"bodies":0,"removed":0,"skipped_older":0})"},
      {(tmp / "missing").string(),
       "error: הקובץ לא נפתח: \u2068No such file or directory (os error 2)\u2069"},
      {tmp.path().string(), "error: הקובץ לא נפתח: \u2068Is a directory (os error 21)\u2069"},
      {(tmp / "fifo").string(), "error: הקובץ לא נפתח: \u2068not a regular file\u2069"},
      {"/dev/zero", "error: הקובץ לא נפתח: \u2068not a regular file\u2069"},
      {(tmp / "bad.velmorin").string(), "error: זה לא קובץ מאגר."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("import_pack", Json{{"path", c.path}}.dump()), c.want) << c.path;
  }
  // The good pack was imported first, so this also shows that the five failed imports after it
  // left its article alone.
  EXPECT_EQ(sql("SELECT id, title FROM articles"), R"([{"id":5,"title":"מיגו"}])");
  EXPECT_EQ(call("import_pack", R"({"path":5})"),
            "error: invalid args `path` for command `import_pack`: invalid type: integer `5`, "
            "expected a string");
}

}  // namespace
