// Site data for the synchronisation tests: catalogue and body rows in the site's JSON form, an
// archive in a temporary directory, and a fake site that the site client is pointed at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/db.hpp"
#include "db/writers.hpp"
#include "json/reader.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"

namespace test {

// A catalogue row as the site sends it.
inline common::Json catalog_row(int64_t id, const std::string& updated_at,
                                const std::optional<std::string>& published_at = "2024-01-01",
                                const std::optional<std::string>& masechta = std::nullopt,
                                const std::vector<std::string>& topics = {}) {
  return {{"id", id},
          {"title", "מאמר " + std::to_string(id)},
          {"type", "article"},
          {"masechta", masechta ? common::Json(*masechta) : common::Json()},
          {"topics", topics},
          {"version", 1},
          {"published_at", published_at ? common::Json(*published_at) : common::Json()},
          {"updated_at", updated_at},
          {"views", 0},
          {"size", 100},
          {"index", {{"title", "t" + std::to_string(id)}, {"body", "m" + std::to_string(id)}}}};
}

// A body row as the site sends it.
inline common::Json body_row(int64_t id, const std::string& updated_at) {
  return {{"id", id},
          {"updated_at", updated_at},
          {"body_html", "<p>גוף " + std::to_string(id) + "</p>"},
          {"body_text", "גוף " + std::to_string(id)},
          {"refs", {{{"ref", "Berakhot 2a"}, {"source_text", "ברכות ב."}, {"is_main", 1}}}},
          {"index_body", "גוף " + std::to_string(id)}};
}

// A bodies answer holding the bodies of `ids`.
inline common::Json bodies_answer(const std::vector<int64_t>& ids,
                                  const std::string& updated_at = "2024-01-01") {
  common::Json rows = common::Json::array();
  for (int64_t id : ids) rows.push_back(body_row(id, updated_at));
  return answer(200, common::Json{{"rows", rows}}.dump());
}

// The bodies request's target for `ids`.
inline std::string bodies_target(const std::vector<int64_t>& ids) {
  std::string target = "/api/sync/bodies?ids=";
  for (size_t i = 0; i < ids.size(); ++i) target += (i ? "," : "") + std::to_string(ids[i]);
  return target;
}

// An archive in a fresh directory and a fake site that VELMORIN_SITE names.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // Starts again with an empty archive in a new directory.
  void fresh() {
    conn = db::Connection();
    dir = std::make_unique<TempDir>();
    auto opened = db::open(dir->path());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    exec("PRAGMA synchronous = OFF");  // the tests' own writes need no flush to disk
  }

  // Writes catalogue (and body) rows straight into the archive.
  void put(const common::Json& row) {
    auto read = json::read_text<json::CatalogRow>(row.dump());
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(db::upsert_catalog(conn, *read));
  }
  void put_body(const common::Json& row) {
    auto read = json::read_text<json::BodyRow>(row.dump());
    ASSERT_TRUE(read) << read.error();
    auto wrote = db::upsert_body(conn, *read);
    ASSERT_TRUE(wrote && *wrote);
  }
  void exec(const std::string& sql) {
    auto ran = db::exec_batch(conn, sql);
    ASSERT_TRUE(ran) << ran.error();
  }
  // The first column of every row of `sql`, joined by commas.
  std::string column(const std::string& sql) {
    auto rows = db::query(conn, sql, common::Json::array());
    if (!rows) return "error: " + rows.error();
    std::string out;
    for (const auto& row : *rows) {
      if (!out.empty()) out += ",";
      const auto& value = row.begin().value();
      out += value.is_string() ? value.get<std::string>() : value.dump();
    }
    return out;
  }

  std::unique_ptr<TempDir> dir;
  db::Connection conn;
  FakeSite site;
  ScopedEnv env{"VELMORIN_SITE", site.origin()};
};

}  // namespace test
