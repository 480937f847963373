// The fixture of the synchronisation's tests: an archive in a known state before a run, the
// site's answers to a run from it, and what the archive holds after, on one line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "sync/archive_fixture.hpp"
#include "sync/sync.hpp"

namespace sync_fixture {

using common::Json;
using test::answer;
using test::bodies_answer;
using test::bodies_target;
using test::catalog_row;

// A catalogue answer.
inline Json catalog(int64_t version, const std::string& cursor, const Json& rows,
                    const std::vector<int64_t>& ids) {
  return answer(
      200, Json{{"version", version}, {"cursor", cursor}, {"rows", rows}, {"ids", ids}}.dump());
}

// The site's answer to the meta request: one topic, one abbreviation.
inline const Json META =
    answer(200, R"({"topics":["t1"],"abbreviations":[["רש\"י","רבי שלמה יצחקי","abbr"]]})");

class SyncTest : public test::ArchiveTest {
 protected:
  // The archive before a run: article 1 without a body, cursor c0, an old synced_at, and one
  // waiting send with one attachment.
  void seed() {
    put(catalog_row(1, "2024-01-01", "2024-01-01"));
    exec(
        "INSERT INTO kv (key, value) VALUES ('cursor', 'c0'), ('synced_at', 'old');"
        "INSERT INTO outbox (kind, fields) VALUES ('submit', '{\"t\":\"x\"}');"
        "INSERT INTO outbox_files (outbox_id, name, type, data) "
        "VALUES (1, 'a.pdf', 'application/pdf', x'00ff');");
  }

  // The site's answers to a run from that state: article 2 is new, both bodies are due.
  void script() {
    site.route("GET", "/api/sync/catalog?since=c0",
               catalog(2, "c1", Json::array({catalog_row(2, "2024-02-01", "2024-02-01")}), {1, 2}));
    site.route("GET", "/api/sync/meta", META);
    site.route("GET", bodies_target({2, 1}), bodies_answer({2, 1}));
    site.route("POST", "/send", answer(200, R"({"sent":true})"));
  }

  // What the archive holds, on one line.
  std::string state() {
    return "cursor=" + column("SELECT value FROM kv WHERE key = 'cursor'") +
           " articles=" + column("SELECT id FROM articles ORDER BY id") +
           " bodies=" + column("SELECT id FROM articles WHERE body_html IS NOT NULL ORDER BY id") +
           " outbox=" + column("SELECT count(*) FROM outbox") + "/" +
           column("SELECT count(*) FROM outbox_files") +
           " topics=" + column("SELECT name FROM topics") + " synced=" +
           column(
               "SELECT CASE value WHEN 'old' THEN 'old' ELSE 'new' END FROM kv "
               "WHERE key = 'synced_at'");
  }

  // Runs the synchronisation in-process and gives its report as JSON, or its error.
  std::string run(const client::AgentSettings& settings = {}) {
    auto report = exchange::sync(conn, settings);
    return report ? common::compact(exchange::to_json(*report)) : "error: " + report.error();
  }

  // The request lines the site received, in order.
  std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    for (const auto& r : site.requests()) lines.push_back(r["request_line"]);
    return lines;
  }
};

// What state() reads: the seeded archive, after a whole run from it, and after a run that wrote
// the catalogue but no body.
inline const std::string INITIAL = "cursor=c0 articles=1 bodies= outbox=1/1 topics= synced=old";
inline const std::string SYNCED =
    "cursor=c1 articles=1,2 bodies=1,2 outbox=0/0 topics=t1 synced=new";
inline const std::string CATALOGUE_ONLY =
    "cursor=c1 articles=1,2 bodies= outbox=0/0 topics=t1 synced=old";

}  // namespace sync_fixture
