// The import's bounds: files larger than memory or than the size bound, memory running out, a
// file shortened while it is read, and what the import holds.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "pack/import_fixture.hpp"
#include "support/packs.hpp"
#include "support/process.hpp"

namespace {

using namespace import_fixture;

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

}  // namespace
