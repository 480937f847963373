/*
 * Checks the multipart/form-data body built from JSON fields and files, down to the single byte.
 * The boundary normally comes from a random-looking draw, so the tests pass their own draw
 * function and can then compare whole bodies or force a clash with the content. The last test
 * looks at the default draw itself.
 */
#include "outbox/multipart.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;

// A draw that gives the listed boundaries in turn.
std::function<std::string()> boundaries(std::vector<std::string> list) {
  // std::function may be copied, so the position sits behind a shared pointer and the copies
  // advance together. Drawing more often than the list allows throws from at(), which fails the
  // test.
  auto next = std::make_shared<size_t>(0);
  return [list, next] { return list.at((*next)++); };
}

TEST(Multipart, BodyByteForByte) {
  struct Case {
    std::string name;
    Json fields;
    std::vector<outbox::File> files;
    std::string body;
  };
  // JSON objects keep their keys sorted, which is why "article" is written before "to" although
  // the input has them the other way round. The PDF bytes are given with an explicit length of 7
  // because they hold a NUL, where a plain literal would be cut after "%PDF". An empty file still
  // gets its headers, the blank line and the closing line break.
  const Case cases[] = {
      {"nothing", Json::object(), {}, "--B--\r\n"},
      {"null fields", Json{{"note", nullptr}}, {}, "--B--\r\n"},
      {"fields in key order, null left out, strings bare, others compact",
       Json::parse(
           R"({"to":"t","article":7,"note":null,"tags":["x","y"],"ok":true,"n":{"b":1.5,"a":"\u05d0"}})"),
       {},
       "--B\r\nContent-Disposition: form-data; name=\"article\"\r\n\r\n7\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n{\"a\":\"\xd7\x90\",\"b\":1.5}\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\ntrue\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\n[\"x\",\"y\"]\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nt\r\n"
       "--B--\r\n"},
      {"text as it stands",
       Json{{"body", "שורה\r\n\"quoted\" \\ end"}},
       {},
       "--B\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\n"
       "שורה\r\n\"quoted\" \\ end\r\n--B--\r\n"},
      {"files in order, all named file, after the fields",
       Json{{"email", "a@b"}},
       {{"say \"hi\".pdf", "application/pdf", std::string("%PDF\0\r\n", 7)},
        {"תמונה.png", "image/png", ""}},
       "--B\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say "
       "%22hi%22.pdf\"\r\n"
       "Content-Type: application/pdf\r\n\r\n" +
           std::string("%PDF\0\r\n", 7) +
           "\r\n"
           "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"תמונה.png\"\r\n"
           "Content-Type: image/png\r\n\r\n\r\n"
           "--B--\r\n"},
      {"names escaped as browsers do: no header line or parameter smuggled in, backslashes kept",
       Json{{"a\r\nX-Evil: 1", "v"}, {"k\"; filename=\"x", "w"}},
       {{"x\r\nContent-Type: text/html\n\\\".pdf", "application/pdf", "d"}},
       "--B\r\nContent-Disposition: form-data; name=\"a%0D%0AX-Evil: 1\"\r\n\r\nv\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"k%22; filename=%22x\"\r\n\r\nw\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x%0D%0AContent-Type: "
       "text/html%0A\\%22.pdf\"\r\nContent-Type: application/pdf\r\n\r\nd\r\n"
       "--B--\r\n"},
  };
  for (const auto& c : cases) {
    // Only one boundary is on offer, so a needless second draw would throw.
    auto m = outbox::multipart(c.fields, c.files, boundaries({"B"}));
    EXPECT_EQ(m.boundary, "B") << c.name;
    EXPECT_EQ(m.body, c.body) << c.name;
  }
}

// A boundary found inside any content is drawn again.
TEST(Multipart, BoundaryInContentIsRedrawn) {
  struct Case {
    std::string name;
    Json fields;
    std::vector<outbox::File> files;
  };
  // Each case hides "first" in a different place: file bytes, a field's value, a field's key and a
  // file's name. The search therefore has to cover the part headers as well as the contents.
  const Case cases[] = {
      {"file bytes", Json::object(), {{"a.pdf", "application/pdf", "xx\r\n--first--\r\n"}}},
      {"field value", Json{{"k", "firstfirst"}}, {}},
      {"field key", Json{{"first", 1}}, {}},
      {"file name", Json::object(), {{"first.pdf", "application/pdf", ""}}},
  };
  for (const auto& c : cases) {
    // The first draw clashes and the second does not, so exactly two draws are expected; a third
    // would throw.
    auto m = outbox::multipart(c.fields, c.files, boundaries({"first", "second"}));
    EXPECT_EQ(m.boundary, "second") << c.name;
    // The closing line must use the redrawn boundary too, or a reader would not find the end of
    // the body.
    EXPECT_TRUE(m.body.ends_with("--second--\r\n")) << c.name;
  }
}

// The prefix has 8 letters and the digits are 16, which makes 24. The search for other characters
// starts at index 8 because the prefix itself has letters that are not hex digits, such as "v".
TEST(Multipart, DrawnBoundary) {
  auto b = outbox::draw_boundary();
  ASSERT_TRUE(b.starts_with("velmorin"));
  EXPECT_EQ(b.size(), 24u);  // 16 hex digits of today's nanoseconds
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  // Without a draw argument, multipart falls back to a draw of its own.
  EXPECT_NE(outbox::multipart(Json::object(), {}).boundary, "");
}

}  // namespace
