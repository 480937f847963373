// What the user reads when the disk under the archive fails: a full disk, a data directory or an
// archive that cannot be written. Each says so in Hebrew, with the library's own text after it;
// any other failure keeps the library's text alone.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "support/failing_vfs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string FULL = "הדיסק מלא: יש לפנות מקום ולנסות שוב. ";
const std::string UNWRITABLE =
    "אין אפשרות לכתוב בתיקיית הנתונים או בקובץ המאגר: יש לבדוק שאינם לקריאה בלבד ושיש הרשאה לכתוב "
    "בהם. ";
const std::string BUSY = "המאגר תפוס: תוכנה אחרת כותבת בו. יש לנסות שוב בעוד רגע. ";
const std::string DAMAGED_INDEX =
    "אינדקס החיפוש של המאגר פגום: ייבוא של קובץ מאגר (בעמוד הייבוא) בונה אותו מחדש. ";

// The library's own text as it follows the Hebrew sentence: in parentheses, and kept apart in
// its own direction (first strong isolate ... pop directional isolate), so the line reads in order
// whatever the text holds.
std::string detail(const std::string& text) { return "(\u2068" + text + "\u2069)"; }

// Runs `job` in a child process as a user whom permissions bind (nobody, when the test runs as
// root, whom no permission stops), and gives the text it returned, or why it gave none.
std::string as_plain_user(const std::function<std::string()>& job) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    std::string out = job();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return out;
}

// The outcome of opening the archive in `dir`: "ok", or the error.
std::string open_outcome(const std::filesystem::path& dir) {
  auto conn = db::open(dir);
  return conn ? "ok" : conn.error();
}

// A data directory that may not be written, and an archive file that may not be written (SQLite
// would open it read-only without a word, and the first write would fail later).
TEST(DiskFailure, UnwritableArchive) {
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // the plain user may pass
  const auto locked_dir = tmp / "locked";
  std::filesystem::create_directories(locked_dir);
  ::chmod(locked_dir.c_str(), 0555);
  const auto locked_file = tmp / "file";
  ASSERT_EQ(open_outcome(locked_file), "ok");
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::remove(locked_file / (std::string("archive.sqlite") + suffix));
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked_file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((locked_file / "archive.sqlite").c_str(), 65534, 65534), 0);
  }
  ::chmod((locked_file / "archive.sqlite").c_str(), 0444);
  struct Case {
    std::filesystem::path dir;
    std::string want;
  };
  const Case cases[] = {
      {locked_dir, UNWRITABLE + detail("unable to open database file: " +
                                       (locked_dir / "archive.sqlite").string())},
      {locked_file, UNWRITABLE + detail("attempt to write a readonly database: " +
                                        (locked_file / "archive.sqlite").string())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_plain_user([&] { return open_outcome(c.dir); }), c.want) << c.dir;
  }
}

// Which failures of SQLite are faults of the disk: its result code, and the system's errno when
// SQLite kept one.
TEST(DiskFailure, FaultOfAnError) {
  using common::DiskFault;
  struct Case {
    int code;
    int error;
    DiskFault want;
  };
  constexpr Case cases[] = {
      {SQLITE_FULL, 0, DiskFault::full},
      {SQLITE_IOERR_WRITE, ENOSPC, DiskFault::full},
      {SQLITE_IOERR_FSYNC, ENOSPC, DiskFault::full},
      {SQLITE_IOERR_SHMSIZE, EDQUOT, DiskFault::full},
      {SQLITE_IOERR_WRITE, EROFS, DiskFault::unwritable},
      {SQLITE_CANTOPEN, EACCES, DiskFault::unwritable},
      {SQLITE_READONLY_DIRECTORY, 0, DiskFault::unwritable},
      {SQLITE_READONLY_CANTINIT, 0, DiskFault::unwritable},
      {SQLITE_IOERR_WRITE, EIO, DiskFault::other},
      {SQLITE_IOERR_WRITE, ENOTDIR, DiskFault::other},
      {SQLITE_CANTOPEN, EISDIR, DiskFault::other},
      {SQLITE_READONLY, 0, DiskFault::other},  // the read-only connection refusing a write
      {SQLITE_READONLY_DBMOVED, 0, DiskFault::other},
      {SQLITE_CORRUPT, ENOSPC, DiskFault::other},
      {SQLITE_BUSY, 0, DiskFault::busy},
      {SQLITE_BUSY_SNAPSHOT, 0, DiskFault::busy},
      {SQLITE_CORRUPT_VTAB, 0, DiskFault::damaged_index},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::disk_fault(c.code, c.error), c.want) << c.code << " " << c.error;
  }
}

// Writes `kib` KiB into the archive in one statement: its failure, or "ok".
std::string write_kib(db::Connection& conn, size_t kib) {
  auto stmt =
      db::Statement::prepare(conn, "INSERT INTO kv (key, value) VALUES (hex(randomblob(8)), ?)");
  if (!stmt) return stmt.error();
  const std::string value(kib * 1024, 'v');
  stmt->bind(1, std::string_view(value));
  auto ran = stmt->run();
  return ran ? "ok" : ran.error();
}

// A write that finds the disk full, as SQLite reports it (the file's page limit, or its own FULL
// from the disk) and a failing disk that still has room, whose I/O error keeps SQLite's text
// alone. The failing disk holds the WAL file, where every write of the archive goes first.
TEST(DiskFailure, FailedWrites) {
  struct Case {
    std::string name;
    int code;  // the VFS's failure; 0: the file's own page limit
    int error;
    std::string want;
  };
  const Case cases[] = {
      {"page limit", 0, 0, FULL + detail("database or disk is full")},
      {"full", SQLITE_FULL, ENOSPC, FULL + detail("database or disk is full")},
      {"broken disk", SQLITE_IOERR_WRITE, EIO, "disk I/O error"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    ASSERT_EQ(open_outcome(tmp.path()), "ok");
    std::optional<test::FailingVfs> vfs;
    if (c.code) vfs.emplace("-wal", c.code, c.error);
    auto conn = db::open(tmp.path());
    ASSERT_TRUE(conn) << c.name << ": " << conn.error();
    if (!c.code) {
      ASSERT_TRUE(db::exec_batch(*conn, "PRAGMA max_page_count = 1"));
    }
    EXPECT_EQ(write_kib(*conn, 100), c.want) << c.name;
  }
}

// A real disk full to the last byte: a small file system of the test's own (mounting one needs
// the power to, which the test machine's root has; elsewhere the test is skipped). Writes into
// the archive fill it; then a new archive cannot even be made there.
TEST(DiskFailure, RealFullDisk) {
  test::TempDir tmp;
  const auto mnt = tmp / "small";
  std::filesystem::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "no small file system to fill: " << std::strerror(errno);
  }
  std::string filled;
  std::string made;
  {
    auto conn = db::open(mnt / "data");
    filled = conn ? "ok" : conn.error();
    for (int i = 0; conn && i < 100 && filled == "ok"; ++i) filled = write_kib(*conn, 64);
    // Whatever room is left goes too, to the last byte.
    std::ofstream rest(mnt / "rest");
    const std::string block(4096, 'r');
    while (rest.write(block.data(), block.size())) {
    }
    rest.close();
    const db::FilesBefore before(mnt / "new");
    made = open_outcome(mnt / "new");
    EXPECT_TRUE(before.remove_created());
    // The command-line jobs take back the archive they could not make, as the window's start does.
    for (const char* job : {"--sync", "--import"}) {
      const auto dir = (mnt / job).string();
      const auto ran =
          job == std::string("--sync")
              ? test::velmorin({"--sync", dir}, {{"VELMORIN_SITE", "http://127.0.0.1:9"}})
              : test::velmorin(
                    {"--import", VELMORIN_BINARY_DIR "/resources/archive.velmorin", dir});
      EXPECT_EQ(ran.status, 1) << job;
      EXPECT_EQ(ran.err.substr(0, FULL.size()), FULL) << job << ": " << ran.err;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / db::ARCHIVE_FILE)) << job;
    }
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(filled.substr(0, FULL.size()), FULL) << filled;
  EXPECT_EQ(made.substr(0, FULL.size()), FULL) << made;
}

// An archive that another program holds locked past the busy wait, and a search that meets a
// damaged full-text index: each is told in Hebrew with what to do, the library's text after it.
TEST(DiskFailure, ArchiveInUseAndDamagedIndex) {
  test::TempDir tmp;
  auto conn = db::open(tmp.path());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(db::exec_batch(
      *conn,
      "INSERT INTO articles_fts (rowid, title, body, article_id) VALUES (1, 'alpha', 'beta', 1)"));
  auto other = db::open(tmp.path());
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(db::exec_batch(*other, "BEGIN IMMEDIATE"));
  sqlite3_busy_timeout(conn->get(), 50);
  EXPECT_EQ(write_kib(*conn, 1), BUSY + detail("database is locked"));
  ASSERT_TRUE(db::exec_batch(*other, "ROLLBACK"));

  ASSERT_TRUE(db::exec_batch(
      *conn, "UPDATE articles_fts_data SET block = substr(block, 1, 20) WHERE id > 10"));
  auto reader = db::open_read(tmp.path());
  ASSERT_TRUE(reader) << reader.error();
  auto found = db::query(*reader, "SELECT rowid FROM articles_fts WHERE articles_fts MATCH 'alpha'",
                         common::Json::array());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), DAMAGED_INDEX + detail("database disk image is malformed"));
}

// The page's read-only connection refusing a write is no fault of the disk: SQLite's text alone.
TEST(DiskFailure, ReadOnlyConnectionKeepsItsText) {
  test::TempDir tmp;
  auto conn = db::open_read(tmp.path());
  ASSERT_TRUE(conn) << conn.error();
  auto ran = db::exec_batch(*conn, "INSERT INTO kv (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "attempt to write a readonly database");
}

}  // namespace
