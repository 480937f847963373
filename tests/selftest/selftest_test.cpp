/*
 * Covers the self-test both as a library call, which returns a list of checks for a directory, and
 * as the program's --selftest job, which writes that list as JSON to a report path. The fourth
 * check is the one for the data directory, so the failure tests spoil the directory and look at
 * index 3. The job takes that directory from TMPDIR. Its status is 0 when the checks pass, 1 when
 * the directory check fails and 101 when the report cannot be written.
 */
#include "selftest/selftest.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(Selftest, AllChecksPassInAWritableDirectory) {
  test::TempDir tmp;
  auto dir = tmp / "new" / "dir";
  auto checks = selftest::run(dir);
  // Fatal on a wrong count, because the indexing below would otherwise read past the end.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "יעד הבנייה");
  EXPECT_EQ(checks[0].detail, "linux-x86_64");
  EXPECT_EQ(checks[1].name, "SQLite");
  EXPECT_EQ(checks[1].detail, sqlite3_libversion());
  EXPECT_EQ(checks[2].name, "FTS5 בעברית");
  EXPECT_EQ(checks[2].detail, "דירוג 1:-0.000002 2:-0.000001");
  EXPECT_EQ(checks[3].name, "תיקיית הנתונים");
  EXPECT_EQ(checks[3].detail, dir.string());
  for (const auto& check : checks) EXPECT_TRUE(check.ok) << check.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / "selftest.sqlite"));
}

TEST(Selftest, DirectoryFailures) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  // A path below a regular file cannot be created. The failure becomes the fourth check's detail,
  // and the list keeps its full length.
  auto under_file = selftest::run(tmp / "file" / "sub");
  ASSERT_EQ(under_file.size(), 4u);
  EXPECT_FALSE(under_file[3].ok);
  EXPECT_EQ(under_file[3].detail, "Not a directory (os error 20)");

  // A symbolic link at the scratch file's name is not followed.
  std::filesystem::create_directory(tmp / "linked");
  // The link dangles: opening through it would create target.sqlite, whose absence is tested
  // below.
  std::filesystem::create_symlink(tmp / "target.sqlite", tmp / "linked" / "selftest.sqlite");
  auto linked = selftest::run(tmp / "linked");
  EXPECT_FALSE(linked[3].ok);
  EXPECT_FALSE(std::filesystem::exists(tmp / "target.sqlite"));

  if (::geteuid() != 0) {  // root writes anywhere
    std::filesystem::create_directory(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0555);
    // The directory already exists, so the failure comes from opening the database and carries
    // SQLite's text, not an os error.
    auto read_only = selftest::run(tmp / "ro");
    EXPECT_FALSE(read_only[3].ok);
    EXPECT_EQ(read_only[3].detail, "unable to open database file");
  }
}

TEST(Selftest, JsonFormIsInDeclaredOrder) {
  selftest::Check check{"שם", false, "x"};
  // Sorted keys would put "detail" first.
  EXPECT_EQ(common::compact(selftest::to_json(check)), R"({"name":"שם","ok":false,"detail":"x"})");
}

TEST(SelftestJob, WritesThePrettyReport) {
  test::TempDir tmp;
  auto ran = test::velmorin({"--selftest", (tmp / "out.json").string()},
                            {{"TMPDIR", (tmp / "scratch").string()}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  std::ifstream in(tmp / "out.json");
  std::string report((std::istreambuf_iterator<char>(in)), {});
  // Two-space indentation, and no newline after the closing bracket.
  EXPECT_TRUE(report.starts_with("[\n  {\n    \"name\": \"יעד הבנייה\",\n    \"ok\": true,\n"))
      << report;
  EXPECT_TRUE(report.ends_with("\n  }\n]")) << report;
  EXPECT_EQ(common::Json::parse(report).size(), 4u);
}

// A self-test that cannot write its scratch database (a full disk: here no file may grow past 0
// bytes) fails its directory check and leaves nothing behind in the directory. The report goes to
// a pipe, which the limit does not touch.
TEST(SelftestJob, LeavesNothingBehindOnAFullDisk) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / "s");
  // An ignored signal stays ignored across exec, so a write over the limit returns an error
  // instead of killing the program with SIGXFSZ.
  auto ran = test::run(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" --selftest /dev/stdout", VELMORIN_EXE},
      {{"TMPDIR", (tmp / "s").string()}});
  EXPECT_EQ(ran.status, 1) << ran.err;
  // With exceptions off, malformed output yields a discarded value, which fails the is_array test
  // and prints the output.
  auto checks = common::Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(checks.is_array() && checks.size() == 4u) << ran.out;
  EXPECT_EQ(checks[3]["name"], "תיקיית הנתונים");
  EXPECT_EQ(checks[3]["ok"], false);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "s")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(SelftestJob, StatusesAndDefaultReport) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string tmpdir;
    int status;
    std::string report;  // expected report file, relative to tmp
  };
  // With nothing after --selftest the report is selftest.json; otherwise the next word is the
  // path, even one that looks like an option. In the last case TMPDIR is a regular file: the
  // status is 1, yet the report is still written.
  const Case cases[] = {
      {{"--sync", "/d", "--selftest"}, (tmp / "s").string(), 0, "selftest.json"},
      {{"--selftest", "--import", "x", "y"}, (tmp / "s").string(), 0, "--import"},
      {{"--selftest", "bad.json"}, (tmp / "file").string(), 1, "bad.json"},
  };
  for (const auto& c : cases) {
    // Runs inside tmp, so relative report names land there.
    auto ran = test::velmorin(c.args, {{"TMPDIR", c.tmpdir}}, tmp.path().string());
    EXPECT_EQ(ran.status, c.status) << c.args[0] << ran.err;
    EXPECT_TRUE(std::filesystem::exists(tmp / c.report)) << c.report;
  }
  // TMPDIR set but empty counts as unset: the self-test runs in /tmp.
  auto empty = test::velmorin({"--selftest", "empty.json"}, {{"TMPDIR", ""}}, tmp.path().string());
  EXPECT_EQ(empty.status, 0) << empty.err;
  std::ifstream report(tmp / "empty.json");
  auto checks = common::Json::parse(std::string((std::istreambuf_iterator<char>(report)), {}));
  EXPECT_EQ(checks[3]["detail"], "/tmp");

  auto unwritable = test::velmorin({"--selftest", (tmp / "missing" / "r.json").string()},
                                   {{"TMPDIR", (tmp / "s").string()}});
  EXPECT_EQ(unwritable.status, 101);
  EXPECT_NE(unwritable.err.find("write selftest"), std::string::npos) << unwritable.err;
  EXPECT_NE(unwritable.err.find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
