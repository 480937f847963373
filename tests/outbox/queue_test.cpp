#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "outbox/multipart.hpp"
#include "outbox/outbox.hpp"
#include "support/process.hpp"
#include "support/refuse.hpp"
#include "sync/archive_fixture.hpp"
#include "sync/sync.hpp"

namespace {

using namespace std::chrono_literals;
using common::Json;
using test::answer;

class QueueTest : public test::ArchiveTest {
 protected:
  // Points the site client at a port where nothing listens, for the rest of the test.
  void go_offline() {
    offline_ = std::make_unique<test::ScopedEnv>(
        "VELMORIN_SITE", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  }
  void go_online() { offline_.reset(); }

  // The outbox rows as "id:kind:attempts:last_error" (- for none), in id order.
  std::string rows() {
    return column(
        "SELECT id || ':' || kind || ':' || attempts || ':' || coalesce(last_error, '-') "
        "FROM outbox ORDER BY id");
  }

  // Sends while the site is unreachable; the send must be queued.
  void queue(const std::string& kind, const Json& fields, std::vector<outbox::File> files = {}) {
    go_offline();
    auto sent = outbox::send(conn, kind, fields, std::move(files));
    go_online();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(common::compact(outbox::to_json(*sent)), R"({"status":"queued"})");
  }

  // The posts the site received, as their targets.
  std::vector<std::string> posted() {
    std::vector<std::string> targets;
    for (const auto& r : site.requests()) {
      if (r["method"] == "POST") targets.push_back(r["target"]);
    }
    return targets;
  }

 private:
  std::unique_ptr<test::ScopedEnv> offline_;
};

// The body a post must carry, rebuilt with the boundary the site saw.
std::string expected_body(const Json& request, const Json& fields,
                          const std::vector<outbox::File>& files) {
  std::string boundary = request["multipart"]["boundary"];
  return outbox::multipart(fields, files, [&] { return boundary; }).body;
}

// Online, a submission and a share are posted at once, byte for byte, and the site's answer is
// the outcome; nothing is stored.
TEST_F(QueueTest, SendsOnline) {
  struct Case {
    std::string kind;
    Json fields;
    std::vector<outbox::File> files;
    std::string target;
    std::string answer;
  };
  const Case cases[] = {
      {"submit",
       Json::parse(R"({"title":"חידוש","body":"טקסט","responds_to":7,"anon":false})"),
       {{"a.pdf", "application/pdf", std::string("%PDF\0\r\n--", 9)},
        {"b.jpg", "image/jpeg", "jpg"}},
       "/send",
       R"({"sent":true})"},
      {"share",
       Json::parse(R"({"article":42,"to":"a@b.c","note":null})"),
       {},
       "/share/42",
       R"({"message":"נשלח"})"},
  };
  for (const auto& c : cases) {
    site.reset();
    site.route("POST", c.target, answer(200, c.answer));
    auto sent = outbox::send(conn, c.kind, c.fields, c.files);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(common::compact(outbox::to_json(*sent)),
              R"({"status":"sent","answer":)" + c.answer + "}");
    auto got = site.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["request_line"], "POST " + c.target + " HTTP/1.1");
    EXPECT_EQ(test::from_base64(got[0]["body_b64"].get<std::string>()),
              expected_body(got[0], c.fields, c.files));
  }
  EXPECT_EQ(rows(), "");
}

// The upload limit counts the attachments' bytes: exactly 25 MiB is posted, one byte more is
// refused without a request and without a row.
TEST_F(QueueTest, UploadLimit) {
  struct Case {
    size_t second;  // the size of the second file, beside one of 1 MiB
    std::string outcome;
    size_t posts;
  };
  const Case cases[] = {
      {outbox::UPLOAD_LIMIT_BYTES - (1 << 20), R"({"status":"sent","answer":{}})", 1},
      {outbox::UPLOAD_LIMIT_BYTES - (1 << 20) + 1,
       R"({"status":"rejected","errors":{"file":"הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים."}})",
       0},
  };
  for (const auto& c : cases) {
    site.reset();
    site.route("POST", "/send", answer(200, "{}"));
    std::vector<outbox::File> files = {{"a.pdf", "application/pdf", std::string(1 << 20, 'a')},
                                       {"b.png", "image/png", std::string(c.second, 'b')}};
    auto sent = outbox::send(conn, "submit", Json::object(), std::move(files));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(common::compact(outbox::to_json(*sent)), c.outcome);
    EXPECT_EQ(site.requests().size(), c.posts);
  }
  // The limit holds offline too: the refused send is not queued.
  go_offline();
  auto sent = outbox::send(
      conn, "submit", Json::object(),
      {{"a.pdf", "application/pdf", std::string(outbox::UPLOAD_LIMIT_BYTES + 1, 'a')}});
  go_online();
  ASSERT_TRUE(sent);
  EXPECT_EQ(common::compact(outbox::to_json(*sent)), cases[1].outcome);
  EXPECT_EQ(rows(), "");
}

// A post that the site answers with a message is an error, and nothing is stored; a post the
// site refuses gives its reasons.
TEST_F(QueueTest, SiteAnswersOnline) {
  site.route("POST", "/send", answer(500, "{}"));
  auto failed = outbox::send(conn, "submit", Json{{"a", 1}}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "האתר החזיר שגיאה 500.");
  site.route("POST", "/send", answer(400, R"({"errors":{"email":"כתובת לא תקינה"}})"));
  auto refused = outbox::send(conn, "submit", Json{{"a", 1}}, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(common::compact(outbox::to_json(*refused)),
            R"({"status":"rejected","errors":{"email":"כתובת לא תקינה"}})");
  EXPECT_EQ(rows(), "");
}

// Unreachable, the send is queued whole: one row with its fields as compact JSON and its files
// in order. The next synchronisation posts it with the same fields and file bytes and deletes it.
TEST_F(QueueTest, QueuedThenPostedAtTheNextSync) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const Json fields = Json::parse(R"({"title":"חידוש","tags":["a","b"],"note":null,"n":7})");
  const std::vector<outbox::File> files = {{"x.pdf", "application/pdf", binary},
                                           {"y.png", "image/png", ""},
                                           {"z.heic", "image/heic", "zz"}};
  queue("submit", fields, files);
  queue("share", Json{{"article", 9}});
  EXPECT_EQ(rows(), "1:submit:0:-,2:share:0:-");
  EXPECT_EQ(column("SELECT fields FROM outbox WHERE id = 1"),
            R"({"n":7,"note":null,"tags":["a","b"],"title":"חידוש"})");
  EXPECT_EQ(column("SELECT outbox_id || ':' || name || ':' || type || ':' || typeof(data) || ':' "
                   "|| length(data) || ':' || substr(hex(data), 1, 8) FROM outbox_files"),
            "1:x.pdf:application/pdf:blob:256:00010203,1:y.png:image/png:blob:0:,"
            "1:z.heic:image/heic:blob:2:7A7A");

  site.route("GET", "/api/sync/catalog",
             answer(200, R"({"version":2,"cursor":"c","rows":[],"ids":[]})"));
  site.route("GET", "/api/sync/meta", answer(200, R"({"topics":[],"abbreviations":[]})"));
  site.route("POST", "/send", answer(200, R"({"sent":true})"));
  site.route("POST", "/share/9", answer(200, R"({"message":"ok"})"));
  auto report = exchange::sync(conn);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->sent, 2u);
  EXPECT_EQ(report->failed, 0u);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(column("SELECT count(*) FROM outbox_files"), "0");

  auto got = site.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1]["request_line"], "POST /send HTTP/1.1");
  EXPECT_EQ(test::from_base64(got[1]["body_b64"].get<std::string>()),
            expected_body(got[1], fields, files));
  EXPECT_EQ(got[2]["request_line"], "POST /share/9 HTTP/1.1");
  EXPECT_EQ(test::from_base64(got[2]["body_b64"].get<std::string>()),
            expected_body(got[2], Json{{"article", 9}}, {}));
}

// A queue insert that fails, whichever it is, leaves nothing: no row without its files.
TEST_F(QueueTest, QueueingIsAllOrNothing) {
  const std::string triggers[] = {
      test::refuse("no_row", "INSERT ON outbox", "disk full"),
      test::refuse("no_files", "INSERT ON outbox_files WHEN NEW.name = 'a.pdf'", "disk full"),
      test::refuse("no_files", "INSERT ON outbox_files WHEN NEW.name = 'b.pdf'", "disk full"),
  };
  for (const auto& trigger : triggers) {
    fresh();
    exec(trigger);
    go_offline();
    auto sent =
        outbox::send(conn, "submit", Json::object(),
                     {{"a.pdf", "application/pdf", "a"}, {"b.pdf", "application/pdf", "b"}});
    go_online();
    ASSERT_FALSE(sent) << trigger;
    EXPECT_EQ(sent.error(), "disk full");
    EXPECT_EQ(rows(), "") << trigger;
    EXPECT_EQ(column("SELECT count(*) FROM outbox_files"), "0") << trigger;
  }
}

// One replay of three waiting shares (to /share/1, /share/2, /share/3): what each answer does
// to its row and the counts, then what a second replay, with every post taken, still posts.
TEST_F(QueueTest, Replay) {
  struct Case {
    std::string name;
    Json first, second, third;  // the site's answers to the three posts
    outbox::Flushed counts;
    std::vector<std::string> posted;
    std::string left;  // the rows afterwards
    std::vector<std::string> again;
  };
  const Json ok = answer(200, "{}");
  const Json drop = Json{{"drop", true}};
  const std::vector<std::string> all = {"/share/1", "/share/2", "/share/3"};
  const Case cases[] = {
      {"all taken", ok, ok, ok, {3, 0}, all, "", {}},
      {"a 500 is a failed attempt", ok, answer(500), ok, {2, 0}, all, "2:share:1:-", {"/share/2"}},
      {"an answer that is not JSON",
       ok,
       answer(200, "<html>"),
       ok,
       {2, 0},
       all,
       "2:share:1:-",
       {"/share/2"}},
      {"refused",
       ok,
       answer(400, R"({"errors":{"b":"second","a":"first","n":5}})"),
       ok,
       {2, 1},
       all,
       "2:share:1:first second",
       {}},
      {"refused with error",
       ok,
       answer(400, R"({"error":"לא"})"),
       ok,
       {2, 1},
       all,
       "2:share:1:לא",
       {}},
      {"refused without texts",
       ok,
       answer(400, R"({"errors":["x"]})"),
       ok,
       {2, 1},
       all,
       "2:share:1:",
       {}},
      {"refused with HTML", answer(400, "<html>"), ok, ok, {2, 1}, all, "1:share:1:", {}},
      {"unreachable first",
       drop,
       ok,
       ok,
       {0, 0},
       {"/share/1"},
       "1:share:0:-,2:share:0:-,3:share:0:-",
       all},
      {"unreachable second",
       ok,
       drop,
       ok,
       {1, 0},
       {"/share/1", "/share/2"},
       "2:share:0:-,3:share:0:-",
       {"/share/2", "/share/3"}},
  };
  for (const auto& c : cases) {
    fresh();
    site.reset();
    for (int64_t id : {1, 2, 3}) queue("share", Json{{"article", id}});
    site.route("POST", "/share/1", c.first);
    site.route("POST", "/share/2", c.second);
    site.route("POST", "/share/3", c.third);

    auto counts = outbox::flush(conn);
    ASSERT_TRUE(counts) << c.name << ": " << counts.error();
    EXPECT_EQ(*counts, c.counts) << c.name;
    EXPECT_EQ(posted(), c.posted) << c.name;
    EXPECT_EQ(rows(), c.left) << c.name;

    site.reset();
    for (const auto& target : all) site.route("POST", target, ok);
    ASSERT_TRUE(outbox::flush(conn));
    EXPECT_EQ(posted(), c.again) << c.name;
  }
}

// A row whose fields are not a JSON object is posted with no field parts; its files go along.
TEST_F(QueueTest, ReplaysUnreadableFields) {
  exec(
      "INSERT INTO outbox (kind, fields) VALUES ('share', 'not json'), ('submit', '[1]');"
      "INSERT INTO outbox_files (outbox_id, name, type, data) "
      "VALUES (2, 'a.pdf', 'application/pdf', x'0001');");
  site.route("POST", "/share/0", answer(200, "{}"));
  site.route("POST", "/send", answer(200, "{}"));
  auto counts = outbox::flush(conn);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->sent, 2u);
  auto got = site.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["target"], "/share/0");
  EXPECT_EQ(got[0]["multipart"]["parts"].size(), 0u);
  EXPECT_EQ(got[1]["target"], "/send");
  ASSERT_EQ(got[1]["multipart"]["parts"].size(), 1u);
  EXPECT_EQ(test::from_base64(got[1]["multipart"]["parts"][0]["data_b64"].get<std::string>()),
            std::string("\0\1", 2));
}

// A database failure ends the replay at once; the rows handled before it stay handled, and a
// taken row whose delete failed keeps its files.
TEST_F(QueueTest, ReplayStopsAtADatabaseFailure) {
  for (int64_t id : {1, 2, 3}) {
    queue("share", Json{{"article", id}}, {{"f.pdf", "application/pdf", "f"}});
  }
  exec(
      "CREATE TRIGGER keep_two BEFORE DELETE ON outbox WHEN OLD.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'row 2 is kept'); END;");
  site.route_path("POST", "/share/1", answer(200, "{}"));
  site.route_path("POST", "/share/2", answer(200, "{}"));
  site.route_path("POST", "/share/3", answer(200, "{}"));
  auto counts = outbox::flush(conn);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "row 2 is kept");
  EXPECT_EQ(rows(), "2:share:0:-,3:share:0:-");
  EXPECT_EQ(column("SELECT outbox_id FROM outbox_files ORDER BY outbox_id"), "2,3");
  EXPECT_EQ(posted(), (std::vector<std::string>{"/share/1", "/share/2"}));
}

// The site took the posts while another connection (an import, another process) holds the
// write lock: each row's delete waits for the lock, beyond the connection's own busy time-out,
// since giving up would post the row again at the next replay. The connection's own time-out is
// back afterwards.
TEST_F(QueueTest, TakenRowWaitsForTheWriteLock) {
  queue("share", Json{{"article", 1}});
  queue("share", Json{{"article", 2}});
  site.route("POST", "/share/1", answer(200, "{}"));
  site.route("POST", "/share/2", answer(200, "{}"));
  auto busy_timeout = [&] {
    auto stmt = db::Statement::prepare(conn, "PRAGMA busy_timeout");
    return stmt && stmt->step().value_or(false) ? stmt->column_int64(0) : -1;
  };
  exec("PRAGMA busy_timeout = 200");  // the connection's own wait, short for the test

  auto other = db::open(dir->path());
  ASSERT_TRUE(other) << other.error();
  auto held = db::Transaction::begin(*other);  // the write lock, until the thread below commits
  ASSERT_TRUE(held) << held.error();
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(held->commit());
  });
  auto counts = outbox::flush(conn);
  release.join();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (outbox::Flushed{2, 0}));
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(posted(), (std::vector<std::string>{"/share/1", "/share/2"}));
  EXPECT_EQ(busy_timeout(), 200);
}

// Two synchronisations of one archive at once (two windows, or a window and `--sync`): each
// waiting send reaches the site exactly once, and every row is gone afterwards.
TEST_F(QueueTest, TwoSynchronisationsPostEachSendOnce) {
  constexpr int SENDS = 12;
  for (int n = 0; n < SENDS; ++n) queue("submit", Json{{"n", n}});
  site.route("GET", "/api/sync/catalog",
             answer(200, R"({"version":2,"cursor":"c","rows":[],"ids":[]})"));
  site.route("GET", "/api/sync/meta", answer(200, R"({"topics":[],"abbreviations":[]})"));
  Json slow = answer(200, "{}");
  slow["stall_head"] = 0.05;  // the replays overlap for certain
  site.route("POST", "/send", slow);

  auto sync = [&] {
    return test::velmorin({"--sync", dir->path().string()}, {{"VELMORIN_SITE", site.origin()}});
  };
  auto first = std::async(std::launch::async, sync);
  auto second = std::async(std::launch::async, sync);
  for (auto* ran : {&first, &second}) {
    auto got = ran->get();
    EXPECT_EQ(got.status, 0) << got.err;
  }

  std::map<std::string, int> times;  // each post's `n`, and how often it came
  for (const auto& r : site.requests()) {
    if (r["method"] != "POST") continue;
    ASSERT_EQ(r["multipart"]["parts"].size(), 1u);
    ++times[test::from_base64(r["multipart"]["parts"][0]["data_b64"].get<std::string>())];
  }
  EXPECT_EQ(times.size(), static_cast<size_t>(SENDS));
  for (const auto& [n, count] : times) EXPECT_EQ(count, 1) << "send " << n;
  EXPECT_EQ(rows(), "");
}

// Discard deletes a row with its files, waiting or refused alike; an id without a row is fine;
// a failure deletes nothing, so no row is ever left without its files.
TEST_F(QueueTest, Discard) {
  queue("submit", Json{{"a", 1}}, {{"a.pdf", "application/pdf", "a"}});
  queue("submit", Json{{"a", 2}}, {{"b.pdf", "application/pdf", "b"}});
  queue("submit", Json{{"a", 3}}, {{"c.pdf", "application/pdf", "c"}});
  exec("UPDATE outbox SET last_error = 'refused', attempts = 1 WHERE id = 2");

  ASSERT_TRUE(outbox::discard(conn, 1));
  ASSERT_TRUE(outbox::discard(conn, 2));
  ASSERT_TRUE(outbox::discard(conn, 99));
  EXPECT_EQ(rows(), "3:submit:0:-");
  EXPECT_EQ(column("SELECT name FROM outbox_files"), "c.pdf");

  exec("CREATE TRIGGER keep BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto discarded = outbox::discard(conn, 3);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error(), "kept");
  EXPECT_EQ(rows(), "3:submit:0:-");
  EXPECT_EQ(column("SELECT name FROM outbox_files"), "c.pdf");
}

}  // namespace
