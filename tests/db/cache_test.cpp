#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace {

using db::CachedStatement;

// A statement goes back to its connection's cache, reset and unbound, and is lent again; one
// lent twice at once is prepared a second time.
TEST(CachedStatement, LentAndReturned) {
  test::TempDir tmp;
  auto opened = db::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  db::Connection conn = std::move(*opened);  // the cache moves with the connection

  sqlite3_stmt* first = nullptr;
  {
    auto a = CachedStatement::prepare(conn, "SELECT ?1");
    ASSERT_TRUE(a) << a.error();
    first = (*a)->get();
    (*a)->bind(1, int64_t{5});
    ASSERT_TRUE((*a)->step().value_or(false));
    EXPECT_EQ((*a)->column_int64(0), 5);
  }
  {
    auto b = CachedStatement::prepare(conn, "SELECT ?1");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->get(), first);
    ASSERT_TRUE((*b)->step().value_or(false));
    EXPECT_EQ((*b)->column_type(0), SQLITE_NULL);  // the old binding is gone

    auto c = CachedStatement::prepare(conn, "SELECT ?1");
    ASSERT_TRUE(c);
    EXPECT_NE((*c)->get(), first);
    (*c)->bind(1, int64_t{7});
    ASSERT_TRUE((*c)->step().value_or(false));
    EXPECT_EQ((*c)->column_int64(0), 7);
  }
  auto bad = CachedStatement::prepare(conn, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
}

}  // namespace
