// SQL helpers of the archive tests: statements run and rows read back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"

namespace test {

// Every row `sql` gives, as compact JSON (the error text when it fails), so that a test compares
// whole results at once.
inline std::string rows(db::Connection& conn, const std::string& sql) {
  auto got = db::query(conn, sql, common::Json::array());
  return got ? common::compact(*got) : got.error();
}

// Runs the statements of `sql`, failing the test when one fails.
inline void exec(db::Connection& conn, const std::string& sql) {
  auto done = db::exec_batch(conn, sql);
  ASSERT_TRUE(done) << done.error();
}

}  // namespace test
