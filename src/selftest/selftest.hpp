// The self-test: checks, on the computer where the program runs, what the archive depends on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace selftest {

// One result row.
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

// {"name":…,"ok":…,"detail":…} in that order.
common::Record to_json(const Check& check);
common::Record to_json(const std::vector<Check>& checks);

// Runs the checks in order: build target, SQLite, Hebrew full text (left out when no in-memory
// database opens), and that `dir` can hold a database file. Never fails as a whole: a failure is
// a row with `ok` false and the failing step's text. Touches no archive file.
std::vector<Check> run(const std::filesystem::path& dir);

}  // namespace selftest
