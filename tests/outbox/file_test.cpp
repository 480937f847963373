/*
 * Checks how attachments are named, typed and read from disk, using real files made in a temporary
 * directory for each reading test. attachment_name takes the last component of a path, read_file
 * adds the type chosen by extension and the bytes, and read_files reads a list under one shared
 * size limit. Two helpers build the inputs: write stores real content and sparse makes large files
 * cheaply. The tables in ReadFile and ReadFiles share one directory per test, so files made
 * earlier stay visible to later cases.
 */
#include "outbox/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The parent directory is made first, so that a case such as "sub/pdf" can be written into an
// empty temporary directory.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no room on disk (reads as zeros).
void sparse(const fs::path& path, off_t size) {
  // Truncation empties an older file first, so the ftruncate below grows it from nothing and
  // leaves a hole of the wanted length.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // A failed ASSERT returns from this helper only, so the calling test goes on and fails later on
  // its own checks.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(AttachmentName, LastComponent) {
  struct Case {
    std::string_view path;
    std::string_view name;
  };
  // Doubled and trailing slashes and "." components are skipped, so "a//b.pdf//" gives "b.pdf" and
  // "a/./" gives "a". Where no name is left, the path ends in "..", or the name is not valid UTF-8
  // (the byte 0xff), the fallback "file" stands in. Hebrew in valid UTF-8 is kept.
  const Case cases[] = {
      {"/home/u/Report.PDF", "Report.PDF"},
      {"Report.PDF", "Report.PDF"},
      {"a//b.pdf//", "b.pdf"},
      {"./x.pdf", "x.pdf"},
      {"a/./", "a"},
      {"/", "file"},
      {"", "file"},
      {"..", "file"},
      {"a/..", "file"},
      {".", "file"},
      {"dir/\xff.pdf", "file"},
      {"dir/\xd7\x9e\xd7\x90\xd7\x9e\xd7\xa8.pdf", "\xd7\x9e\xd7\x90\xd7\x9e\xd7\xa8.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(outbox::attachment_name(c.path), c.name) << c.path;
}

// Every rule of an attachment's kind and of reading it, as one table.
TEST(ReadFile, KindsAndFailures) {
  test::TempDir tmp;
  const std::string refused(outbox::REFUSED_KIND);
  const std::string pdf = "application/pdf", jpeg = "image/jpeg";
  enum Make { none, file, dir, fifo, link_to_file, link_to_device, empty };
  struct Case {
    std::string path;  // under tmp, or absolute when it begins with "/"
    Make make;
    std::string name;
    std::string type;   // empty: a failure
    std::string error;  // the failure's text
  };
  // The text after the last dot decides the kind, in either case, and a name without a dot counts
  // as its own extension: "sub/pdf" is a PDF, "archive.tar.gz" is refused. The kind is judged
  // before the file is opened, so the absent "x.txt" is refused and only the absent "x.pdf"
  // reports a missing file. "Report.PDF/" needs the file left by the first case: its trailing
  // slash then gives "Not a directory".
  const Case cases[] = {
      {"Report.PDF", file, "Report.PDF", pdf, ""},
      {"photo.JPEG", file, "photo.JPEG", jpeg, ""},
      {"photo.jpg", file, "photo.jpg", jpeg, ""},
      {"scan.HEIC", file, "scan.HEIC", "image/heic", ""},
      {"a.doc", file, "a.doc", "application/msword", ""},
      {"a.DocX", file, "a.DocX",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ""},
      {"a.png", file, "a.png", "image/png", ""},
      {"essay.docx.pdf", file, "essay.docx.pdf", pdf, ""},
      {"sub/pdf", file, "pdf", pdf, ""},
      {"sub/DOC", file, "DOC", "application/msword", ""},
      {"x.png", empty, "x.png", "image/png", ""},
      {"link.pdf", link_to_file, "link.pdf", pdf, ""},
      {"archive.tar.gz", file, "", "", refused},
      {"notes.", file, "", "", refused},
      {"x.txt", none, "", "", refused},
      {"\xff.pdf", file, "", "", refused},
      {"/", none, "", "", refused},
      {"", none, "", "", refused},
      {"sub/..", none, "", "", refused},
      {"x.pdf", none, "", "", "הקובץ לא נפתח: \u2068No such file or directory (os error 2)\u2069"},
      {"folder.pdf", dir, "", "", "הקובץ לא נפתח: \u2068Is a directory (os error 21)\u2069"},
      {"pipe.pdf", fifo, "", "", "הקובץ לא נפתח: \u2068not a regular file\u2069"},
      {"null.pdf", link_to_device, "", "", "הקובץ לא נפתח: \u2068not a regular file\u2069"},
      {"Report.PDF/", none, "", "", "הקובץ לא נפתח: \u2068Not a directory (os error 20)\u2069"},
  };
  for (const auto& c : cases) {
    // The empty path must reach read_file as it is; joined to tmp it would no longer test an empty
    // argument.
    fs::path path = c.path.starts_with("/") || c.path.empty() ? fs::path(c.path) : tmp / c.path;
    switch (c.make) {
      case none:
        break;
      case file:
        write(path, "content of " + c.path);
        break;
      case empty:
        write(path, "");
        break;
      case dir:
        fs::create_directories(path);
        break;
      case fifo:
        // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the
        // test here instead of failing.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case link_to_file:
        // The target's name ends in ".bin", so the expected PDF type can only come from the link's
        // own name, while the bytes come from the target.
        write(tmp / "target.bin", "content of " + c.path);
        fs::create_symlink(tmp / "target.bin", path);
        break;
      case link_to_device:
        fs::create_symlink("/dev/null", path);
        break;
    }
    std::string given = c.path.empty() ? "" : path.string();
    auto read = outbox::read_file(given);
    if (c.type.empty()) {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(read) << c.path << ": " << read.error();
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->type, c.type) << c.path;
    EXPECT_EQ(read->data, c.make == empty ? "" : "content of " + c.path);
  }
  // This counts UTF-8 bytes, not letters.
  EXPECT_EQ(refused.size(), 66u);
}

// The total of one send's attachments may be exactly the limit; one byte more is too large, and
// reading stops there, before later paths and before reading a huge file whole.
TEST(ReadFiles, UploadLimit) {
  test::TempDir tmp;
  const off_t limit = static_cast<off_t>(outbox::UPLOAD_LIMIT_BYTES);
  // 25 * 1024 * 1024 = 26,214,400, written out so that a changed constant is noticed.
  ASSERT_EQ(limit, 26'214'400);
  sparse(tmp / "exact.pdf", limit);
  sparse(tmp / "over.pdf", limit + 1);
  sparse(tmp / "most.pdf", limit - 10);
  sparse(tmp / "ten.png", 10);
  sparse(tmp / "eleven.png", 11);
  // 20 GiB. The shift is done in off_t because the result does not fit in a 32-bit int.
  sparse(tmp / "huge.pdf", off_t{20} << 30);
  write(tmp / "empty.png", "");
  auto p = [&](const char* name) { return (tmp / name).string(); };

  struct Case {
    std::vector<std::string> paths;
    bool too_large;
    size_t files_read;
    uint64_t bytes_read;
  };
  // "most" is 26,214,390 bytes, so ten more reach the limit and eleven pass it. Reading goes at
  // most one byte beyond the limit: after "exact.pdf" just one byte of "ten.png" is kept, and
  // "missing.pdf" is not reached, or the call would fail.
  const Case cases[] = {
      {{p("exact.pdf")}, false, 1, outbox::UPLOAD_LIMIT_BYTES},
      {{p("exact.pdf"), p("empty.png")}, false, 2, outbox::UPLOAD_LIMIT_BYTES},
      {{p("over.pdf")}, true, 1, outbox::UPLOAD_LIMIT_BYTES + 1},
      {{p("most.pdf"), p("ten.png")}, false, 2, outbox::UPLOAD_LIMIT_BYTES},
      {{p("most.pdf"), p("eleven.png")}, true, 2, outbox::UPLOAD_LIMIT_BYTES + 1},
      {{p("exact.pdf"), p("ten.png"), p("missing.pdf")}, true, 2, outbox::UPLOAD_LIMIT_BYTES + 1},
      {{p("huge.pdf")}, true, 1, outbox::UPLOAD_LIMIT_BYTES + 1},
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto read = outbox::read_files(c.paths);
    ASSERT_TRUE(read) << read.error();
    // Too large is a result and not an error, so the files read so far, the cut one included, are
    // still there to count.
    EXPECT_EQ(read->too_large, c.too_large) << c.paths.size();
    EXPECT_EQ(read->files.size(), c.files_read);
    uint64_t bytes = 0;
    for (const auto& f : read->files) bytes += f.data.size();
    EXPECT_EQ(bytes, c.bytes_read);
  }

  // The first path that fails ends the reading with its text.
  auto failed = outbox::read_files({p("ten.png"), p("x.txt"), p("missing.pdf")});
  // "x.txt" does not exist either, but its kind is refused first, and the good file before it does
  // not save the call.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), outbox::REFUSED_KIND);
}

}  // namespace
