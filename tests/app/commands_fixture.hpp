// What the tests of the page's commands share: the fixture that sends calls as the page does,
// and the packs they import.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/archive.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/run.hpp"
#include "db/db.hpp"
#include "support/fake_site.hpp"
#include "support/packs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace commands_test {

using common::Json;

// A set-up application with its archive in a temporary data directory, and its dispatcher: one
// run, which `stopping` ends.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    start();
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Starts a run of its own, on the same data directory: what a test that ends one run and then
  // another needs. The last run's archive goes first, and its write line with it, as a run's last
  // writes end with its process.
  void start() {
    commands.reset();
    archive.reset();
    app = shell::App(std::string(app::IDENTIFIER), nullptr);
    stopping = std::make_shared<app::Stopping>();
    ASSERT_TRUE(app::setup(app, stopping));
    archive = app.state<app::Archive>();
    ASSERT_TRUE(archive);
    commands.emplace(stopping);
  }

  // The end of the run, as the window's close ends it: stops the run and waits for what it waits
  // for; true when nothing was left running within `limit`.
  bool close(std::chrono::milliseconds limit = test::PATIENCE) {
    return stopping->stop(std::chrono::steady_clock::now() + limit);
  }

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
    if (!(to ? *to : *commands).dispatch(call)) promise->set_value("not taken");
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

  // Runs the statements of `text` on the archive: "" or the first failure's text.
  std::string exec(const std::string& text) {
    auto conn = db::open(archive->dir);
    if (!conn) return conn.error();
    auto ran = db::exec_batch(*conn, text);
    return ran ? "" : ran.error();
  }

  test::TempDir tmp;
  std::shared_ptr<app::Stopping> stopping;
  shell::App app{std::string(app::IDENTIFIER), nullptr};
  std::shared_ptr<app::Archive> archive;
  std::optional<app::Commands> commands;
};

// Holds the archive's write line from its making until it is released or goes: a job in the line
// that waits, so that every write posted meanwhile waits behind it.
class HeldLine {
 public:
  explicit HeldLine(app::Archive& archive) {
    archive.writes.post([go = go_.get_future()]() mutable { go.wait(); }, app::AtEnd::leave);
  }
  ~HeldLine() { release(); }
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

  void release() {
    if (!std::exchange(released_, true)) go_.set_value();
  }

 private:
  std::promise<void> go_;
  bool released_ = false;
};

// `count` catalogue rows from id 5 on, `stamp` their time stamps, each with a title to search.
inline Json catalog_rows(const std::string& stamp, int count) {
  Json rows = Json::array();
  for (int id = 5; id < 5 + count; ++id) {
    rows.push_back({{"id", id},
                    {"title", "מיגו"},
                    {"type", "chabura"},
                    {"topics", Json::array()},
                    {"version", 1},
                    {"updated_at", stamp},
                    {"views", 0},
                    {"size", 10},
                    {"index", {{"title", "מיגו"}, {"body", ""}}}});
  }
  return rows;
}

// Their ids.
inline Json catalog_ids(int count) {
  Json ids = Json::array();
  for (int id = 5; id < 5 + count; ++id) ids.push_back(id);
  return ids;
}

// A pack of `count` articles from id 5 on, `stamp` their time stamps.
inline std::string articles_pack(const std::string& stamp, int count = 1) {
  Json pack = {{"format", "velmorin-pack"},
               {"version", 2},
               {"created", "created " + stamp},
               {"cursor", stamp},
               {"ids", catalog_ids(count)},
               {"catalog", catalog_rows(stamp, count)},
               {"bodies", Json::array()},
               {"meta", {{"topics", Json::array()}, {"abbreviations", Json::array()}}}};
  return test::make_pack(common::compact(pack));
}

// A pack of one article, `stamp` its time stamps.
inline std::string one_article_pack(const std::string& stamp) { return articles_pack(stamp); }

}  // namespace commands_test
