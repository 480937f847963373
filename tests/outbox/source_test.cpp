#include "outbox/source.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open(tmp.path());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
  }

  // The cached body of `ref`, or "-" when there is none.
  std::string cached(const std::string& ref) {
    auto rows = db::query(conn, "SELECT body FROM source_cache WHERE ref = ?", Json::array({ref}));
    if (!rows || rows->empty()) return "-";
    return (*rows)[0]["body"];
  }

  test::TempDir tmp;
  db::Connection conn;
  test::FakeSite site;
  test::ScopedEnv env{"VELMORIN_SITE", site.origin()};
};

// Fetched once online, stored compact with sorted keys, then served from the cache: offline,
// and also after the site changed its text.
TEST_F(SourceTest, FetchedOnceThenCached) {
  const std::string ref = "ברכות ב. א+b";
  const std::string target =
      "/api/source?ref=%D7%91%D7%A8%D7%9B%D7%95%D7%AA%20%D7%91.%20%D7%90%2Bb";
  site.route("GET", target, test::answer(200, R"({"text":["b"], "he":"x", "a":1})"));
  auto first = outbox::source(conn, ref);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json::parse(R"({"a":1,"he":"x","text":["b"]})"));
  EXPECT_EQ(cached(ref), R"({"a":1,"he":"x","text":["b"]})");
  auto got = site.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["target"], target);

  site.route("GET", target, test::answer(200, R"({"text":["changed"]})"));
  EXPECT_EQ(outbox::source(conn, ref), *first);
  {
    test::ScopedEnv offline("VELMORIN_SITE", "");
    EXPECT_EQ(outbox::source(conn, ref), *first);
  }
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(SourceTest, NullIsCachedToo) {
  site.route_path("GET", "/api/source", test::answer(200, "null"));
  EXPECT_EQ(outbox::source(conn, "r"), Json());
  EXPECT_EQ(cached("r"), "null");
  EXPECT_EQ(outbox::source(conn, "r"), Json());
  EXPECT_EQ(site.requests().size(), 1u);
}

// Failed requests store nothing, so the next call asks again.
TEST_F(SourceTest, Failures) {
  struct Case {
    Json answer;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"drop", true}}, "המקור הזה לא נפתח עדיין במחשב, ואין רשת."},
      {test::answer(404, "{}"), "המקור לא נמצא בספריא."},
      {test::answer(500, "{}"), "ספריא לא ענתה עכשיו. נסה שוב מאוחר יותר."},
      {test::answer(503, "{}"), "ספריא לא ענתה עכשיו. נסה שוב מאוחר יותר."},
      {test::answer(200, "<html>"), "Failed to read JSON: expected value at line 1 column 1"},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    site.route_path("GET", "/api/source", c.answer);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(outbox::source(conn, "r"), std::unexpected(c.error)) << c.answer.dump();
      EXPECT_EQ(site.requests().size(), ++asked);
    }
    EXPECT_EQ(cached("r"), "-");
  }
  test::ScopedEnv offline("VELMORIN_SITE",
                          "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(outbox::source(conn, "r"),
            std::unexpected(std::string("המקור הזה לא נפתח עדיין במחשב, ואין רשת.")));
}

// A cached text that is not JSON fails with the reader's message and asks nothing; a cached body
// that is not text counts as no entry.
TEST_F(SourceTest, BrokenCacheEntries) {
  ASSERT_TRUE(db::exec_batch(conn,
                             "INSERT INTO source_cache (ref, body) VALUES ('bad', '{\"a\":');"
                             "INSERT INTO source_cache (ref, body) VALUES ('blob', x'6e756c6c');"));
  EXPECT_EQ(outbox::source(conn, "bad"),
            std::unexpected(std::string("EOF while parsing a value at line 1 column 5")));
  EXPECT_EQ(site.requests().size(), 0u);

  site.route_path("GET", "/api/source", test::answer(200, "[1]"));
  EXPECT_EQ(outbox::source(conn, "blob"), Json::parse("[1]"));
  EXPECT_EQ(cached("blob"), "[1]");
  EXPECT_EQ(site.requests().size(), 1u);
}

// A cache that cannot be read fails with the database's message and asks nothing: the source may
// well be there, and the site would only be asked for it again.
TEST_F(SourceTest, UnreadableCache) {
  ASSERT_TRUE(db::exec_batch(conn,
                             "INSERT INTO source_cache (ref, body) VALUES ('r', '[1]');"
                             "ALTER TABLE source_cache RENAME TO kept;"
                             "CREATE VIEW source_cache AS SELECT ref, json(body || ',') AS body "
                             "FROM kept"));
  site.route_path("GET", "/api/source", test::answer(200, "[2]"));
  EXPECT_EQ(outbox::source(conn, "r"), std::unexpected(std::string("malformed JSON")));
  EXPECT_EQ(site.requests().size(), 0u);
}

}  // namespace
