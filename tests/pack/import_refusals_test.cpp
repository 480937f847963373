// Pack files the import refuses, and writes that fail: one line, status 1, and the archive as it
// was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/fs.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"
#include "pack/import_fixture.hpp"
#include "pack/signature.hpp"
#include "support/packs.hpp"
#include "support/refuse.hpp"

namespace {

using namespace import_fixture;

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
       "קובץ המאגר לא נקרא: \u2068missing field `meta` at line 1 column " +
           std::to_string(no_meta.size()) + "\u2069"},
      {"bad catalogue row", test::make_pack(bad_row),
       "קובץ המאגר לא נקרא: \u2068invalid type: string \"3\", expected i64 at line 1 column " +
           after(bad_row, R"("views":"3")") + "\u2069"},
      {"not JSON", test::make_pack("[\"velmorin-pack\",2,"),
       "קובץ המאגר לא נקרא: \u2068EOF while parsing a value at line 1 column 19\u2069"},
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
       "קובץ המאגר לא נקרא: \u2068missing field `meta` at line 1 column " +
           std::to_string(no_meta.size()) + "\u2069"},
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
// Another connection holding the write lock: the import waits for it as long as the connection's
// busy time-out (BUSY_TIMEOUT, checked with the other settings of `db::open`; shortened here), then
// fails with the text of a busy archive and leaves the archive alone.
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
  EXPECT_EQ(imported.error(),
            "המאגר תפוס: תוכנה אחרת כותבת בו. יש לנסות שוב בעוד רגע. (\u2068database is "
            "locked\u2069)");
  ASSERT_TRUE(db::exec_batch(*holder, "ROLLBACK"));
  EXPECT_EQ(snapshot(), before);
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

}  // namespace
