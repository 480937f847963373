// The import of pack files: what it writes and reports, from the library and the command line.
#include "pack/import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/db.hpp"
#include "pack/import_fixture.hpp"
#include "support/packs.hpp"
#include "support/process.hpp"

namespace {

using namespace import_fixture;

TEST_F(Import, FirstImport) {
  Json json = pack_json("c5");
  json["extra"] = {{"anything", {1, 2}}};
  json["catalog"][2]["author"] = "ר' משה";
  json["bodies"].push_back(body_row(9, "2024-05-01"));  // no such article: not written
  imports(json, R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  EXPECT_EQ(rows("SELECT id, title, author_name, anonymous, institution_id, topics, "
                 "body_updated_at, index_title, index_meta, index_body FROM articles ORDER BY id"),
            R"([{"anonymous":1,"author_name":null,"body_updated_at":"2024-05-01","id":1,)"
            R"("index_body":"גוף","index_meta":"מטא","index_title":"מאמר","institution_id":1,)"
            R"("title":"מאמר 1","topics":"[\"שבת\"]"},)"
            R"({"anonymous":1,"author_name":null,"body_updated_at":"2024-05-01","id":2,)"
            R"("index_body":"גוף","index_meta":"מטא","index_title":"מאמר","institution_id":1,)"
            R"("title":"מאמר 2","topics":"[\"שבת\"]"},)"
            R"({"anonymous":0,"author_name":"ר' משה","body_updated_at":null,"id":3,)"
            R"("index_body":null,"index_meta":"מטא","index_title":"מאמר","institution_id":1,)"
            R"("title":"מאמר 3","topics":"[\"שבת\"]"}])");
  EXPECT_EQ(rows("SELECT article_id, ref, position FROM refs ORDER BY article_id"),
            R"([{"article_id":1,"position":0,"ref":"Berakhot 2a"},)"
            R"({"article_id":2,"position":0,"ref":"Berakhot 2a"}])");
  EXPECT_EQ(rows("SELECT rowid, body FROM articles_fts ORDER BY rowid"),
            R"([{"body":"מטא\nגוף","rowid":1},{"body":"מטא\nגוף","rowid":2},)"
            R"({"body":"מטא\n","rowid":3}])");
  EXPECT_EQ(rows("SELECT key, value FROM kv ORDER BY key"),
            R"([{"key":"cursor","value":"c5"},{"key":"imported_at","value":"created c5"}])");
  EXPECT_EQ(rows("SELECT name FROM topics ORDER BY name"),
            R"([{"name":"ברכות c5"},{"name":"שבת"}])");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM articles_fts WHERE articles_fts MATCH 'גוף'"),
            R"([{"n":2}])");
}
// A sequence of imports into one archive and what each reports and leaves.
TEST_F(Import, Sequences) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  std::string first = snapshot();

  // The same pack again: every row rewritten and counted, the archive the same.
  imports(pack_json("c5"), R"("added":0,"updated":3,"bodies":2,"removed":0,"skipped_older":0)");
  EXPECT_EQ(snapshot(), first);

  // A newer pack (an equal cursor counts as newer) whose ids lack article 3 removes it.
  Json equal = pack_json("c5", "2024-06-01");
  equal["ids"] = {1, 2};
  equal["created"] = "again";
  imports(equal, R"("added":0,"updated":3,"bodies":2,"removed":1,"skipped_older":0)");
  EXPECT_EQ(rows("SELECT id FROM articles ORDER BY id"), R"([{"id":1},{"id":2}])");

  // An older pack: rows by their own time stamps, no removal, metadata and cursor kept.
  Json older = pack_json("c4", "2024-05-15");
  older["ids"] = Json::array();
  older["catalog"][0]["updated_at"] = "2024-07-01";  // article 1's row is newer, its body not
  older["bodies"][1]["updated_at"] = "2024-07-01";   // article 2's body is newer, its row not
  imports(older, R"("added":1,"updated":1,"bodies":1,"removed":0,"skipped_older":1)");
  EXPECT_EQ(rows("SELECT id, updated_at, body_updated_at FROM articles ORDER BY id"),
            R"([{"body_updated_at":"2024-06-01","id":1,"updated_at":"2024-07-01"},)"
            R"({"body_updated_at":"2024-07-01","id":2,"updated_at":"2024-06-01"},)"
            R"({"body_updated_at":null,"id":3,"updated_at":"2024-05-15"}])");
  EXPECT_EQ(rows("SELECT key, value FROM kv ORDER BY key"),
            R"([{"key":"cursor","value":"c5"},{"key":"imported_at","value":"created c4"}])");
  EXPECT_EQ(rows("SELECT name FROM topics ORDER BY name"),
            R"([{"name":"ברכות c5"},{"name":"שבת"}])");

  // A newer pack with no ids at all ends with no articles, its own included.
  Json empty = pack_json("c7", "2024-08-01");
  empty["ids"] = Json::array();
  empty["version"] = -1;
  imports(empty, R"("added":0,"updated":3,"bodies":2,"removed":3,"skipped_older":0)");
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM articles) + (SELECT count(*) FROM refs) + "
                 "(SELECT count(*) FROM articles_fts) + (SELECT count(*) FROM institutions) AS n"),
            R"([{"n":0}])");
  EXPECT_EQ(rows("SELECT value FROM kv WHERE key = 'cursor'"), R"([{"value":"c7"}])");
}
// A stored cursor that cannot be read fails the import: taken for "no cursor", an old pack would
// count as newer and delete the articles its ids lack.
TEST_F(Import, UnreadableCursor) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  {
    auto conn = db::open(archive);
    ASSERT_TRUE(db::exec_batch(*conn, "ALTER TABLE kv RENAME TO kv_old"));
  }
  Json old = pack_json("c1");
  old["ids"] = Json::array();
  auto ran = import(pack_file(old));
  EXPECT_EQ(ran.err, "no such table: kv\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM articles"), R"([{"n":3}])");
}
// Signed bytes after the gzip member are covered by the signature and otherwise ignored.
TEST_F(Import, BytesAfterTheMember) {
  std::string gz = test::gzip(common::compact(pack_json("c5")));
  auto ran = import(test::signed_file(gz + "trailing bytes"));
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}
// Bodies that stand before the catalogue in the document are written after it, as when they
// follow it: a body whose article the same pack's catalogue adds is stored.
TEST_F(Import, BodiesBeforeTheCatalogue) {
  Json json = pack_json("c5");
  std::string text = "{\"bodies\":" + common::compact(json["bodies"]);
  for (const char* key : {"format", "version", "created", "cursor", "ids", "catalog", "meta"}) {
    text += ",\"" + std::string(key) + "\":" + common::compact(json[key]);
  }
  text += "}";
  auto ran = import(test::make_pack(text));
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, R"({"created":"created c5","added":3,"updated":0,"bodies":2,"removed":0,)"
                     R"("skipped_older":0})"
                     "\n");
  EXPECT_EQ(rows("SELECT id FROM articles WHERE body_html IS NOT NULL ORDER BY id"),
            R"([{"id":1},{"id":2}])");
}
// An import asked to stop ends at its next batch of rows and rolls back whole.
TEST_F(Import, StopRollsBackWhole) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  std::string before = snapshot();
  Json newer = pack_json("c6", "2024-06-01");
  for (int64_t id = 4; id < 2500; ++id) {
    newer["catalog"].push_back(catalog_row(id, "2024-06-01"));
    newer["ids"].push_back(id);
  }
  std::stop_source stop;
  stop.request_stop();
  auto conn = db::open(archive);
  ASSERT_TRUE(conn);
  auto imported = pack::import(*conn, pack_file(newer), stop.get_token());
  EXPECT_EQ(imported, std::unexpected(std::string(pack::IMPORT_STOPPED)));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db::exec_batch(*conn, "COMMIT"));  // no transaction was left open
  // Not stopped, the same import goes through.
  EXPECT_TRUE(pack::import(*conn, pack_file(newer), std::stop_source().get_token()));
  EXPECT_EQ(rows("SELECT count(*) AS n FROM articles"), R"([{"n":2499}])");
}
// An archive whose full-text index was damaged (searches fail "database disk image is
// malformed"): importing a pack builds the index anew from the articles, so every article is
// found again, those the pack does not hold too.
TEST_F(Import, RebuildsADamagedSearchIndex) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  {
    auto conn = db::open(archive);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::exec_batch(*conn,
                               "UPDATE articles SET index_title = 'עתיק' WHERE id = 3; "
                               "UPDATE articles_fts_data SET block = substr(block, 1, 20) "
                               "WHERE id > 10"));
  }
  const std::string search =
      "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'מטא' ORDER BY rowid";
  EXPECT_TRUE(rows(search).starts_with("אינדקס החיפוש של המאגר פגום")) << rows(search);
  Json older = pack_json("c4");
  older["catalog"].erase(2);
  imports(older, R"("added":0,"updated":2,"bodies":2,"removed":0,"skipped_older":0)");
  EXPECT_EQ(rows(search), R"([{"rowid":1},{"rowid":2},{"rowid":3}])");
  EXPECT_EQ(rows("SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'עתיק'"),
            R"([{"rowid":3}])");
  EXPECT_EQ(rows("INSERT INTO articles_fts (articles_fts, rank) VALUES ('integrity-check', 1)"),
            "[]");
}
TEST_F(Import, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  auto missing = (tmp / "missing.velmorin").string();
  auto dir = (tmp / "new" / "dir").string();
  const Case cases[] = {
      {{"--import"}, 2, "usage: --import <file> <dir>\n"},
      {{"--import", missing}, 2, "usage: --import <file> <dir>\n"},
      {{"x", "--import", missing, dir}, 1, "No such file or directory (os error 2)\n"},
      {{"--import", missing, "--import", dir}, 1, "No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto ran = test::velmorin(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args.size();
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
  }
  // The data directory is created when missing.
  auto file = tmp / "pack.velmorin";
  std::ofstream(file, std::ios::binary) << pack_file(pack_json("c5"));
  auto ran = test::velmorin({"--import", file.string(), dir});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "archive.sqlite"));
}
// A report that cannot be written to standard output fails the job: one line on standard error,
// status 1.
TEST_F(Import, ReportThatCannotBeWritten) {
  auto file = tmp / "pack.velmorin";
  std::ofstream(file, std::ios::binary) << pack_file(pack_json("c5"));
  auto ran = test::run("/bin/sh", {"-c", "exec \"$0\" --import \"$1\" \"$2\" > /dev/full",
                                   VELMORIN_EXE, file.string(), archive.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "could not write the report to standard output: No space left on device (os error "
            "28)\n");
}
TEST(PackKey, ImportedJson) {
  pack::Imported imported{"2024-05-01 \"x\"", 1, 2, 3, 4, 5};
  EXPECT_EQ(pack::to_json(imported),
            R"({"created":"2024-05-01 \"x\"","added":1,"updated":2,"bodies":3,"removed":4,)"
            R"("skipped_older":5})");
}

}  // namespace
