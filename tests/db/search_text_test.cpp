// The search texts the archive makes itself, for articles the site gave none: the same normalised
// form the page gives its search words, held to the page's own cases.
#include "db/search_text.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(SearchText, TheNormalisedFormOfThePage) {
  auto file = common::read_file(VELMORIN_SOURCE_DIR "/tests/support/normalized-texts.json");
  ASSERT_TRUE(file) << file.error();
  const auto cases = common::Json::parse(*file);
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string text = c.at("text");
    EXPECT_EQ(db::search_text(text), c.at("normalized").get<std::string>()) << text;
  }
  // Letter case beyond ASCII is left to the index's tokenizer; bytes that are not UTF-8 stay.
  struct Case {
    std::string text, want;
  };
  const Case more[] = {
      {"ΟΔΟΣ Énfin", "ΟΔΟΣ Énfin"},
      {"a\xff\xd7"
       "b",
       "a\xff\xd7"
       "b"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xf0\x9f\x93\x9c Z", "\xf0\x9f\x93\x9c z"},
  };
  for (const auto& c : more) EXPECT_EQ(db::search_text(c.text), c.want) << c.text;
}

// The SQL function joins the texts of its arguments that are not NULL, and is gone with its owner.
TEST(SearchText, SqlFunction) {
  test::TempDir dir;
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  {
    auto function = db::SearchTextFunction::add(*conn);
    ASSERT_TRUE(function) << function.error();
    EXPECT_EQ(test::rows(*conn,
                         "SELECT search_text('שָׁלוֹם', NULL, 'Rav') AS a, "
                         "search_text(NULL) AS b, search_text('') AS c"),
              R"([{"a":"שלומ rav","b":null,"c":""}])");
  }
  EXPECT_EQ(test::rows(*conn, "SELECT search_text('x')"),
            "no such function: search_text in SELECT search_text('x') at offset 7");
}

}  // namespace
