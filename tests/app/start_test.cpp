// The start of a windowed run: the setup that opens the archive, the first-run import of the
// shipped archive, and the shipped archive itself.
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

#include "app/archive.hpp"
#include "app/commands_fixture.hpp"
#include "app/context.hpp"
#include "app/run.hpp"
#include "common/fs.hpp"
#include "json/reader.hpp"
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

// A first start whose archive another connection holds locked (another program, a test), with
// the shipped archive among the resources and an EventLog behind the page: `stopping`, the
// holder's connection, and the count of SQLite's busy sleeps, installed before the setup.
struct LockedFirstStart {
  LockedFirstStart() {
    std::filesystem::create_directories(tmp / "resources");
    std::ofstream(tmp / "resources" / "archive.velmorin", std::ios::binary)
        << one_article_pack("2024-03-01");
    auto dir = app.app_data_dir().value();
    EXPECT_TRUE(db::open(dir));
    holder = db::open(dir).value();
    EXPECT_TRUE(db::exec_batch(holder, "BEGIN IMMEDIATE"));
  }
  // An import left running by a failed assertion ends before the log it writes to.
  ~LockedFirstStart() { stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE); }

  // The import's outcome as the archive records it: the imported key and the articles.
  Json recorded() {
    return {db::kv_get(holder, "bundled_imported").value().value_or("none"),
            db::query(holder, "SELECT count(*) AS n FROM articles", Json::array()).value()};
  }

  test::LockWaits lock_waits;
  test::TempDir tmp;
  test::ScopedEnv data{"XDG_DATA_HOME", tmp.path().string()};
  EventLog log;
  shell::App app{std::string(app::IDENTIFIER), log.sink(), tmp / "resources"};
  std::shared_ptr<app::Stopping> stopping = std::make_shared<app::Stopping>();
  db::Connection holder;
};

// The first-run import waits for the archive's write lock for as long as the run lasts: held past
// a write's busy time-out, it is still waited for, and once it is free the archive is imported.
// Giving up would leave the first start without its archive for what is only a wait.
TEST(FirstRun, WaitsForALockedArchive) {
  VELMORIN_NEED_SIGNING_KEY();
  LockedFirstStart start;
  ASSERT_TRUE(app::setup(start.app, start.stopping));
  ASSERT_TRUE(start.lock_waits.wait_for_a_waiter()) << "the import never waited for SQLite's lock";
  // A busy time-out counts the sleeps it asked for: once they pass it, a time-out has struck.
  ASSERT_TRUE(test::wait_until([&] { return start.lock_waits.slept() > db::BUSY_TIMEOUT + 500ms; },
                               db::BUSY_TIMEOUT + test::PATIENCE));
  EXPECT_TRUE(start.log.events().empty()) << "the import ended while the archive was locked";
  ASSERT_TRUE(db::exec_batch(start.holder, "COMMIT"));
  ASSERT_TRUE(start.log.wait_for(1)) << "the page was not told that the import ended";
  EXPECT_EQ(start.recorded(), Json::parse(R"(["created 2024-03-01",[{"n":1}]])"));
  EXPECT_TRUE(start.stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
}

// The end of the run reaches the first-run import while it waits for the archive's lock: it ends
// at once, long before a busy time-out would have struck, though the lock is still held. Nothing
// is recorded and the page is not told.
TEST(FirstRun, StopsWithTheRun) {
  VELMORIN_NEED_SIGNING_KEY();
  LockedFirstStart start;
  ASSERT_TRUE(app::setup(start.app, start.stopping));
  ASSERT_TRUE(start.lock_waits.wait_for_a_waiter()) << "the import never waited for SQLite's lock";
  EXPECT_TRUE(start.stopping->stop(std::chrono::steady_clock::now() + test::PATIENCE));
  EXPECT_LT(start.lock_waits.slept(), db::BUSY_TIMEOUT / 2) << "the stop waited for a time-out";
  ASSERT_TRUE(db::exec_batch(start.holder, "ROLLBACK"));
  EXPECT_EQ(start.recorded(), Json::parse(R"(["none",[{"n":0}]])"));
  EXPECT_TRUE(start.log.events().empty());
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
// what failed and the archive's file. The notice says that the archive was not changed only where
// that is so: the start failed before the data directory, or the archive's file that the failed
// open made is gone again (with the files beside it that the open made, and only those); not
// where the archive's file was there before.
TEST(Setup, AFailureTellsWhatFailedWhereAndThatNothingChanged) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const auto not_db = tmp / "not-db";
  std::filesystem::create_directories(not_db / app::IDENTIFIER);
  std::ofstream(not_db / app::IDENTIFIER / "archive.sqlite") << std::string(4096, 'x');
  // The open makes the archive's file and writes its first page, then cannot open its WAL file:
  // a directory stands there.
  const auto no_wal = tmp / "no-wal";
  std::filesystem::create_directories(no_wal / app::IDENTIFIER / "archive.sqlite-wal");
  const auto new_file = no_wal / app::IDENTIFIER / "archive.sqlite";
  // A path stands left to right in the Hebrew line; an error keeps the direction of its first
  // letter, so that a Hebrew sentence reads first and the library's text after it, isolated too.
  auto in_line = [](const std::string& text) { return "\u2066" + text + "\u2069"; };
  auto error_in_line = [](const std::string& text) { return "\u2068" + text + "\u2069"; };
  const std::string unchanged = "\nדבר לא שונה בקובץ המאגר.";
  const std::string not_dir =
      "בנתיב של תיקיית הנתונים יש קובץ במקום תיקייה: יש להעביר אותו או לשנות את שמו. (\u2068Not a "
      "directory (os error 20)\u2069)";
  const std::string no_open = "disk I/O error";
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string error;
    std::string heading;
    std::string details;
  };
  const Case cases[] = {
      {(tmp / "file").string(), std::nullopt, not_dir, "לא ניתן לפתוח את המאגר.",
       "המאגר: " + in_line((tmp / "file" / app::IDENTIFIER / "archive.sqlite").string()) +
           "\nהשגיאה: " + error_in_line(not_dir) + unchanged},
      {not_db.string(), std::nullopt, "file is not a database", "לא ניתן לפתוח את המאגר.",
       "המאגר: " + in_line((not_db / app::IDENTIFIER / "archive.sqlite").string()) +
           "\nהשגיאה: " + error_in_line("file is not a database")},
      {no_wal.string(), std::nullopt, no_open, "לא ניתן לפתוח את המאגר.",
       "המאגר: " + in_line(new_file.string()) + "\nהשגיאה: " + error_in_line(no_open) + unchanged},
      {std::nullopt, std::nullopt, "unknown path", "לא נמצאה התיקייה שבה נשמר המאגר.",
       "השגיאה: " + error_in_line("unknown path") + unchanged},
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
  // What the failed open made is gone; what was there stays.
  for (const char* made : {"", "-journal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(new_file.string() + made)) << made;
  }
  EXPECT_TRUE(std::filesystem::is_directory(new_file.string() + "-wal"));
  EXPECT_EQ(common::read_file(not_db / app::IDENTIFIER / "archive.sqlite"), std::string(4096, 'x'));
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

}  // namespace
