// The fixture of the import's tests: pack documents, and an archive directory that a test imports
// into with the executable's `--import` job and then reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "db/db.hpp"
#include "support/packs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace import_fixture {

using common::Json;

// A catalogue row of article `id` stamped `updated_at`.
inline Json catalog_row(int64_t id, const std::string& updated_at) {
  return {{"id", id},
          {"title", "מאמר " + std::to_string(id)},
          {"type", "chabura"},
          {"institution", "ישיבת מיר"},
          {"topics", {"שבת"}},
          {"version", 1},
          {"updated_at", updated_at},
          {"views", 3},
          {"size", 100},
          {"index", {{"title", "מאמר"}, {"body", "מטא"}}}};
}

// A body of article `id` stamped `updated_at`, with one reference.
inline Json body_row(int64_t id, const std::string& updated_at) {
  return {{"id", id},
          {"updated_at", updated_at},
          {"body_html", "<p>גוף</p>"},
          {"refs", {{{"ref", "Berakhot 2a"}, {"source_text", "ברכות ב."}, {"is_main", 1}}}},
          {"index_body", "גוף"}};
}

// A pack document: catalogue rows 1..3 and bodies 1..2, all of `stamp`, cursor `cursor`.
inline Json pack_json(const std::string& cursor, const std::string& stamp = "2024-05-01") {
  return {
      {"format", "velmorin-pack"},
      {"version", 2},
      {"created", "created " + cursor},
      {"cursor", cursor},
      {"ids", {1, 2, 3}},
      {"catalog", {catalog_row(1, stamp), catalog_row(2, stamp), catalog_row(3, stamp)}},
      {"bodies", {body_row(1, stamp), body_row(2, stamp)}},
      {"meta",
       {{"topics", {"שבת", "ברכות " + cursor}},
        {"abbreviations", {{{"abbr", "רש\"י"}, {"expansion", "רבי שלמה יצחקי"}, {"kind", "a"}}}}}}};
}

// The pack file of the document `json`, signed with the build's key.
inline std::string pack_file(const Json& json) { return test::make_pack(common::compact(json)); }

class Import : public ::testing::Test {
 protected:
  void SetUp() override { VELMORIN_NEED_SIGNING_KEY(); }

  // Runs `velmorin --import` on `bytes` written to a file.
  test::Ran import(const std::string& bytes) {
    auto file = tmp / "pack.velmorin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return test::velmorin({"--import", file.string(), archive.string()});
  }

  // Imports `json` and checks that it succeeds with `counts` (the JSON after "created").
  void imports(const Json& json, const std::string& counts) {
    auto ran = import(pack_file(json));
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out,
              "{\"created\":\"" + json["created"].get<std::string>() + "\"," + counts + "}\n");
  }

  // Every row of every table the import writes, as one text.
  std::string snapshot() {
    auto conn = db::open(archive);
    EXPECT_TRUE(conn) << conn.error();
    std::string out;
    for (const char* sql :
         {"SELECT * FROM articles ORDER BY id", "SELECT * FROM refs",
          "SELECT rowid, * FROM articles_fts ORDER BY rowid", "SELECT * FROM institutions",
          "SELECT * FROM topics", "SELECT * FROM abbreviations", "SELECT * FROM kv ORDER BY key"}) {
      auto rows = db::query(*conn, sql, Json::array());
      out += rows ? common::compact(*rows) : rows.error();
      out += '\n';
    }
    return out;
  }

  std::string rows(const std::string& sql) {
    auto conn = db::open(archive);
    auto got = db::query(*conn, sql, Json::array());
    return got ? common::compact(*got) : got.error();
  }

  // Imports a first pack, then sets a trap: a reference whose source text is "boom" fails in the
  // database. Gives the archive's snapshot.
  std::string trapped_archive() {
    imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
    auto conn = db::open(archive);
    EXPECT_TRUE(db::exec_batch(*conn,
                               "CREATE TRIGGER boom BEFORE INSERT ON refs WHEN "
                               "NEW.source_text = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    return snapshot();
  }

  test::TempDir tmp;
  std::filesystem::path archive = tmp / "archive";
};

}  // namespace import_fixture
