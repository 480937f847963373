#include "pack/import.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "common/fs.hpp"
#include "db/db.hpp"
#include "pack/signature.hpp"
#include "support/packs.hpp"
#include "support/process.hpp"
#include "support/refuse.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

Json catalog_row(int64_t id, const std::string& updated_at) {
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

Json body_row(int64_t id, const std::string& updated_at) {
  return {{"id", id},
          {"updated_at", updated_at},
          {"body_html", "<p>גוף</p>"},
          {"refs", {{{"ref", "Berakhot 2a"}, {"source_text", "ברכות ב."}, {"is_main", 1}}}},
          {"index_body", "גוף"}};
}

// A pack document: catalogue rows 1..3 and bodies 1..2, all of `stamp`, cursor `cursor`.
Json pack_json(const std::string& cursor, const std::string& stamp = "2024-05-01") {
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

std::string pack_file(const Json& json) { return test::make_pack(common::compact(json)); }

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

// Every refused file: the text on standard error, status 1, and the archive as it was.
TEST_F(Import, RefusedFiles) {
  const std::string before = trapped_archive();

  const std::string good = pack_file(pack_json("c6", "2024-06-01"));
  const std::string gz = test::gzip(common::compact(pack_json("c6")));
  auto with = [](std::string bytes, size_t at, char c) {
    bytes[at] = c;
    return bytes;
  };
  auto changed = [](auto change) {
    Json json = pack_json("c6", "2024-06-01");
    change(json);
    return common::compact(json);
  };
  auto document = [&](auto change) { return test::make_pack(changed(change)); };
  // The column just after `marker` in the document text.
  auto after = [](const std::string& text, const std::string& marker) {
    return std::to_string(text.find(marker) + marker.size());
  };
  const std::string no_meta = changed([](Json& j) { j.erase("meta"); });
  const std::string bad_row = changed([](Json& j) { j["catalog"][1]["views"] = "3"; });
  std::string wrong_crc = gz;
  wrong_crc[gz.size() - 8] ^= 1;
  const std::string not_a_pack = "זה לא קובץ מאגר.";
  const std::string unverified = "הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.";

  struct Case {
    std::string name, bytes, want;
  };
  const Case cases[] = {
      {"empty", "", not_a_pack},
      {"71 bytes", good.substr(0, 71), not_a_pack},
      {"first magic byte", with(good, 0, 'X'), not_a_pack},
      {"last magic byte", with(good, 7, '2'), not_a_pack},
      {"not a pack at all", "<html>" + std::string(100, ' ') + "</html>", not_a_pack},
      {"signature byte", with(good, 8, static_cast<char>(good[8] ^ 1)), unverified},
      {"last signature byte", with(good, 71, static_cast<char>(good[71] ^ 0x10)), unverified},
      {"payload byte", with(good, 90, static_cast<char>(good[90] ^ 1)), unverified},
      {"appended byte", good + "x", unverified},
      {"signed by another key", test::signed_file(gz).replace(8, 64, std::string(64, '\1')),
       unverified},
      {"empty payload", test::signed_file(""), "invalid gzip header"},
      {"payload not gzip", test::signed_file(std::string(100, 'x')), "invalid gzip header"},
      {"reserved header flag", test::signed_file(with(gz, 3, '\x80')), "invalid gzip header"},
      {"bad deflate block", test::signed_file(gz.substr(0, 10) + "\xff\xff\xff\xff\xff"),
       "corrupt deflate stream"},
      {"checksum", test::signed_file(wrong_crc),
       "corrupt gzip stream does not have a matching checksum"},
      {"cut short", test::signed_file(gz.substr(0, gz.size() - 20)), "unexpected end of file"},
      {"not UTF-8", test::signed_file(test::gzip("{\"format\":\"\xff\"}")),
       "stream did not contain valid UTF-8"},
      {"no meta", test::make_pack(no_meta),
       "קובץ המאגר לא נקרא: missing field `meta` at line 1 column " +
           std::to_string(no_meta.size())},
      {"bad catalogue row", test::make_pack(bad_row),
       "קובץ המאגר לא נקרא: invalid type: string \"3\", expected i64 at line 1 column " +
           after(bad_row, R"("views":"3")")},
      {"not JSON", test::make_pack("[\"velmorin-pack\",2,"),
       "קובץ המאגר לא נקרא: EOF while parsing a value at line 1 column 19"},
      {"format", document([](Json& j) { j["format"] = "velmorin-pak"; }), not_a_pack},
      {"version 3", document([](Json& j) { j["version"] = 3; }),
       "הקובץ חדש מהתוכנה. עדכן את התוכנה ונסה שוב."},
      {"database error half-way",
       document([](Json& j) { j["bodies"][1]["refs"][0]["source_text"] = "boom"; }), "boom"},
  };
  for (const auto& c : cases) {
    auto ran = import(c.bytes);
    EXPECT_EQ(ran.err, c.want + "\n") << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

// The project's former development key, whose private half was published, signed this pack: a
// newer cursor and an empty `ids` list, which would remove every article of the archive. No build
// trusts that key; the same payload signed with the build's own key shows what it would have done.
TEST_F(Import, PackOfTheFormerDevelopmentKey) {
  imports(pack_json("2024-05-01"),
          R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  auto fixture = common::read_file(std::filesystem::path(VELMORIN_SOURCE_DIR) / "tests" / "pack" /
                                   "fixtures" / "former_dev_key.velmorin");
  ASSERT_TRUE(fixture) << fixture.error();

  auto ran = import(*fixture);
  EXPECT_EQ(ran.err, "הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(snapshot(), before);

  ran = import(test::signed_file(fixture->substr(72)));
  EXPECT_EQ(ran.out,
            R"({"created":"2099-01-01T00:00:00Z","added":0,"updated":0,"bodies":0,"removed":3,)"
            R"("skipped_older":0})"
            "\n");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM articles"), R"([{"n":0}])");
}

// One failing write anywhere in the import, its last one (imported_at) included, leaves the
// archive exactly as it was: every other write of the import is undone with it.
TEST_F(Import, AFailingWriteUndoesTheWholeImport) {
  // Newer than the first pack: every row and body rewritten, article 3 removed, article 4 added
  // with a new institution, new metadata and cursor.
  Json newer = pack_json("c6", "2024-06-01");
  newer["ids"] = {1, 2, 4};
  newer["catalog"].push_back(catalog_row(4, "2024-06-01"));
  newer["catalog"][3]["institution"] = "ישיבה חדשה";
  const std::string file = pack_file(newer);
  struct Case {
    std::string write;
    std::string trigger;
  };
  const Case cases[] = {
      {"the last catalogue row", test::refuse("t", "INSERT ON articles WHEN NEW.id = 4", "boom")},
      {"an institution", test::refuse("t", "INSERT ON institutions", "boom")},
      {"the last body",
       test::refuse("t", "UPDATE OF body_html ON articles WHEN NEW.id = 2", "boom")},
      {"a reference", test::refuse("t", "INSERT ON refs WHEN NEW.article_id = 2", "boom")},
      {"the removal", test::refuse("t", "DELETE ON articles", "boom")},
      {"the metadata", test::refuse("t", "INSERT ON abbreviations", "boom")},
      {"the cursor", test::refuse_kv("cursor", "boom")},
      {"imported_at", test::refuse_kv("imported_at", "boom")},
  };
  int n = 0;
  for (const auto& c : cases) {
    archive = tmp / ("archive" + std::to_string(++n));
    imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
    {
      auto conn = db::open(archive);
      ASSERT_TRUE(db::exec_batch(*conn, c.trigger)) << c.write;
    }
    const std::string before = snapshot();
    auto ran = import(file);
    EXPECT_EQ(ran.err, "boom\n") << c.write;
    EXPECT_EQ(ran.status, 1) << c.write;
    EXPECT_EQ(snapshot(), before) << c.write;
  }
}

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

// Another connection holding the write lock: the import waits for it as long as the connection's
// busy time-out (BUSY_TIMEOUT, checked with the other settings of `db::open`; shortened here), then
// fails with the library's message and leaves the archive alone.
TEST_F(Import, LockedArchive) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  std::string before = snapshot();
  auto holder = db::open(archive);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(db::exec_batch(*holder, "BEGIN IMMEDIATE"));
  auto conn = db::open(archive);
  ASSERT_TRUE(conn) << conn.error();
  constexpr std::chrono::milliseconds busy{300};
  sqlite3_busy_timeout(conn->get(), static_cast<int>(busy.count()));
  const std::string bytes = pack_file(pack_json("c6"));
  auto start = std::chrono::steady_clock::now();
  auto imported = pack::import(*conn, bytes);
  EXPECT_GE(std::chrono::steady_clock::now() - start, busy);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "database is locked");
  ASSERT_TRUE(db::exec_batch(*holder, "ROLLBACK"));
  EXPECT_EQ(snapshot(), before);
}

// Input larger than memory: a file of 100 GB (sparse, so it costs no disk) and an endless device
// are refused with one line, status 1, and the archive as it was. In the ordinary build the job
// runs under a limit of 4 GB of address space, as a machine with less memory would.
TEST_F(Import, InputLargerThanMemory) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  auto huge = tmp / "huge.velmorin";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, uint64_t{100} << 30);
  for (const std::string& file : {huge.string(), std::string("/dev/zero")}) {
#if defined(__SANITIZE_ADDRESS__)
    auto ran = test::velmorin({"--import", file, archive.string()});
#else
    auto ran = test::run("/bin/sh", {"-c", "ulimit -v 4194304 && exec \"$0\" \"$@\"", VELMORIN_EXE,
                                     "--import", file, archive.string()});
#endif
    EXPECT_EQ(ran.err, "זה לא קובץ מאגר.\n") << file;
    EXPECT_EQ(ran.out, "") << file;
    EXPECT_EQ(ran.status, 1) << file;
    EXPECT_EQ(snapshot(), before) << file;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Memory running out is a failure like any other: one line, status 1, the archive as it was. A
// pipe that never ends after the magic is read until the process's memory (here limited to
// 1 GB of address space) is exhausted.
TEST_F(Import, RunningOutOfMemoryIsAFailure) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  auto ran = test::run("/bin/sh", {"-c",
                                   "ulimit -v 1048576 && (printf VLMRPK01; cat /dev/zero) | "
                                   "\"$0\" --import /dev/stdin \"$1\"",
                                   VELMORIN_EXE, archive.string()});
  EXPECT_EQ(ran.err, "out of memory\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(snapshot(), before);
}
#endif

// The text is read as it is inflated, yet a fault is reported as if the whole text had been
// checked first: gzip faults before UTF-8, UTF-8 before the document, the document before its
// format and version, all of them before a database failure, wherever each lies in the file.
TEST_F(Import, OrderOfChecksWhateverWhereTheFaultsLie) {
  const std::string before = trapped_archive();
  // A document whose keys stand in the order given (nlohmann's objects sort them).
  auto ordered = [](std::initializer_list<std::pair<const char*, Json>> members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
      if (text.size() > 1) text += ',';
      text += "\"" + std::string(key) + "\":" + common::compact(value);
    }
    return text + "}";
  };
  Json good = pack_json("c6", "2024-06-01");
  Json boom = good;
  boom["bodies"][0]["refs"][0]["source_text"] = "boom";
  // The body of the catalogue's second row fails in the database; the document is long enough
  // that its end is inflated well after its start.
  const std::string padding(1 << 20, ' ');
  auto doc = [&](const char* format, const Json& version, const Json& bodies, bool meta = true) {
    std::string text = ordered({{"format", format},
                                {"version", version},
                                {"created", "x"},
                                {"cursor", "c6"},
                                {"ids", good["ids"]},
                                {"catalog", good["catalog"]},
                                {"bodies", bodies}});
    if (meta) text.insert(text.size() - 1, ",\"meta\":" + common::compact(good["meta"]));
    return text.insert(text.size() - 1, padding);
  };
  auto flip_crc = [](std::string gz) {
    gz[gz.size() - 8] ^= 1;
    return gz;
  };
  const std::string no_meta = doc("velmorin-pack", 2, boom["bodies"], false);
  std::string not_utf8 = doc("velmorin-pack", 2, good["bodies"]);
  not_utf8.replace(not_utf8.find(R"("created":"x")"), 13, "\"created\":\"x\xff\"");
  auto cut = [](const std::string& gz) { return gz.substr(0, gz.size() - 20); };
  struct Case {
    std::string name, bytes, want;
  };
  const Case cases[] = {
      {"database failure, then a checksum that does not match",
       test::signed_file(flip_crc(test::gzip(doc("velmorin-pack", 2, boom["bodies"])))),
       "corrupt gzip stream does not have a matching checksum"},
      {"wrong format, then not UTF-8",
       test::signed_file(test::gzip(doc("velmorin-pak", 2, good["bodies"]) + "\xff")),
       "stream did not contain valid UTF-8"},
      {"not UTF-8, then cut short", test::signed_file(cut(test::gzip(not_utf8))),
       "unexpected end of file"},
      {"wrong type early, then a checksum that does not match",
       test::signed_file(flip_crc(test::gzip(doc("velmorin-pack", "2", good["bodies"])))),
       "corrupt gzip stream does not have a matching checksum"},
      {"wrong format and a database failure, then no meta", test::make_pack(no_meta),
       "קובץ המאגר לא נקרא: missing field `meta` at line 1 column " +
           std::to_string(no_meta.size())},
      {"wrong format, then a wrong version",
       test::make_pack(doc("velmorin-pak", 3, good["bodies"])), "זה לא קובץ מאגר."},
      {"database failure, then a wrong version",
       test::make_pack(doc("velmorin-pack", 3, boom["bodies"])),
       "הקובץ חדש מהתוכנה. עדכן את התוכנה ונסה שוב."},
      {"database failure, then the format last",
       test::make_pack(ordered({{"version", 2},
                                {"created", "x"},
                                {"cursor", "c6"},
                                {"ids", good["ids"]},
                                {"catalog", good["catalog"]},
                                {"bodies", boom["bodies"]},
                                {"meta", good["meta"]},
                                {"format", "velmorin-pak"}})),
       "זה לא קובץ מאגר."},
      {"database failure alone", test::make_pack(doc("velmorin-pack", 2, boom["bodies"])), "boom"},
  };
  for (const auto& c : cases) {
    auto ran = import(c.bytes);
    EXPECT_EQ(ran.err, c.want + "\n") << c.name;
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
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

// A body beyond SQLite's length limit (1,000,000,000 bytes) cannot be stored: the import fails
// with SQLite's text and rolls back, and the stored body stays as it was rather than becoming
// NULL. The pack is a megabyte on disk.
TEST_F(Import, BodyBeyondTheLengthLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "skipped in the sanitised build: a gigabyte through its reader takes minutes; "
                  "db_test's Statement.ValueThatCannotBeBoundFailsTheStatement checks the same "
                  "failure there";
#endif
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  Json newer = pack_json("c6", "2024-06-01");
  newer["bodies"][0]["body_html"] = "@";
  const std::string text = common::compact(newer);
  const size_t at = text.find("\"@\"") + 1;
  const std::string_view around(text);
  const std::string gz = test::gzip_repeated(
      {{around.substr(0, at), 1}, {"x", 1'000'000'001}, {around.substr(at + 1), 1}});
  auto ran = import(test::signed_file(gz));
  EXPECT_EQ(ran.err, "string or blob too big\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(snapshot(), before);
}

// A pack file that another program shortens while the import reads it is refused with one line,
// or imported as it was verified; never the end of the process by a signal. The test hook
// VELMORIN_TEST_SHORTEN_PACK cuts the file to that many bytes once the import has begun reading.
TEST_F(Import, FileShortenedWhileItIsRead) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  Json newer = pack_json("c6", "2024-06-01");
  std::mt19937 random(28);
  std::string noise;  // does not compress: the file is many pieces long
  for (int i = 0; i < 400'000; ++i) noise += "0123456789abcdef"[random() % 16];
  newer["noise"] = noise;
  auto file = tmp / "pack.velmorin";
  std::ofstream(file, std::ios::binary) << pack_file(newer);
  ASSERT_GT(std::filesystem::file_size(file), 150'000u);

  auto ran = test::velmorin({"--import", file.string(), archive.string()},
                            {{"VELMORIN_TEST_SHORTEN_PACK", "1000"}});
  EXPECT_EQ(ran.err, "הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(std::filesystem::file_size(file), 1000u);
  EXPECT_EQ(snapshot(), before);
}

// A pack file is read whole into memory before it is checked, up to 1 GiB: a larger one is
// refused with one line, a regular file at once (after its first bytes show that it would be a
// pack), a pipe once it has given more; the archive stays as it was.
TEST_F(Import, FileBeyondTheSizeBound) {
  imports(pack_json("c5"), R"("added":3,"updated":0,"bodies":2,"removed":0,"skipped_older":0)");
  const std::string before = snapshot();
  auto big = tmp / "big.velmorin";
  std::ofstream(big, std::ios::binary) << "VLMRPK01";
  std::filesystem::resize_file(big, (uint64_t{1} << 30) + 1);  // sparse: no disk
  const std::string too_large = "קובץ המאגר גדול מדי: יותר מ-1 GiB.\n";
  struct Case {
    std::string name, script;
  };
  const Case cases[] = {
      {"regular file", "exec \"$0\" --import \"$2\" \"$1\""},
      {"pipe",
       "(printf VLMRPK01; head -c 1073741824 /dev/zero) | \"$0\" --import /dev/stdin \"$1\""},
  };
  for (const auto& c : cases) {
    auto ran = test::run("/bin/sh", {"-c", c.script, VELMORIN_EXE, archive.string(), big.string()});
    EXPECT_EQ(ran.err, too_large) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // its own memory would hide the import's
// What an import holds: a piped pack costs its size, not what growing a copy of it costs, and
// bodies that stand before the catalogue in the document are not held until it comes (here 30 of
// 10 MB each).
TEST_F(Import, MemoryOfPipesAndEarlyBodies) {
  const long baseline = import(pack_file(pack_json("c5"))).peak_kib;
  auto piped = test::run("/bin/sh", {"-c",
                                     "(printf VLMRPK01; head -c 300000000 /dev/zero) | "
                                     "\"$0\" --import /dev/stdin \"$1\"",
                                     VELMORIN_EXE, archive.string()});
  EXPECT_EQ(piped.err, "הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.\n");
  EXPECT_LT(piped.peak_kib - baseline, 300'000 * 5 / 4) << "KiB";

  Json json = pack_json("c5");
  Json bodies = Json::array();
  for (int64_t id = 1; id <= 30; ++id) bodies.push_back(body_row(id % 3 + 1, "2024-05-01"));
  for (auto& body : bodies) body["body_html"] = "@";
  std::string text = "{\"bodies\":" + common::compact(bodies);
  for (const char* key : {"format", "version", "created", "cursor", "ids", "catalog", "meta"}) {
    text += ",\"" + std::string(key) + "\":" + common::compact(json[key]);
  }
  text += "}";
  std::vector<std::pair<std::string_view, uint64_t>> parts;
  std::string_view rest = text;
  for (size_t at; (at = rest.find("\"@\"")) != std::string_view::npos; rest.remove_prefix(at + 2)) {
    parts.push_back({rest.substr(0, at + 1), 1});
    parts.push_back({"y", 10'000'000});
  }
  parts.push_back({rest, 1});
  auto early = import(test::signed_file(test::gzip_repeated(parts)));
  EXPECT_EQ(early.out, R"({"created":"created c5","added":0,"updated":3,"bodies":30,"removed":0,)"
                       R"("skipped_older":0})"
                       "\n");
  EXPECT_LT(early.peak_kib - baseline, 100'000) << "KiB";
}
#endif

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

// The built-in key is checked before any signature: 32 bytes of canonical base64 that name a
// point of the curve.
TEST(PackKey, Decoding) {
  const std::string damaged = "מפתח האימות של התוכנה פגום.";
  struct Case {
    std::string base64, want;  // want: "" for a usable key
  };
  const Case cases[] = {
      {std::string(pack::PACK_PUBLIC_KEY), ""},
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""},  // y = 1, the neutral point
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "signature error: Cannot decompress Edwards point"},       // y = 2 is on no point
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", damaged},  // padding bits set
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", damaged},   // no padding
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", damaged},  // 31 bytes
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", damaged},  // 33 bytes
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=", damaged},  // not the standard alphabet
      {" AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", damaged},
      {"", damaged},
  };
  for (const auto& c : cases) {
    auto key = pack::verifying_key(c.base64);
    EXPECT_EQ(key ? "" : key.error(), c.want) << c.base64;
  }
}

TEST(PackKey, ImportedJson) {
  pack::Imported imported{"2024-05-01 \"x\"", 1, 2, 3, 4, 5};
  EXPECT_EQ(pack::to_json(imported),
            R"({"created":"2024-05-01 \"x\"","added":1,"updated":2,"bodies":3,"removed":4,)"
            R"("skipped_older":5})");
}

}  // namespace
