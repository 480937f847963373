// The search texts of an article made on this computer, for the rows of archives that have none
// from the site: files made before the index columns existed.
#pragma once

#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace db {

// `text` in the form the site gives the archive's index texts and the page gives its search words
// (web/hebrew.js, `normalize`): vowel points and cantillation removed, maqaf, paseq and sof pasuq
// made spaces, quote marks removed, final letters made plain, pointed presentation forms taken
// apart into their letters, Latin capitals made small. Spaces are neither collapsed nor trimmed.
// Capitals of other scripts are left as they are: the full-text index's tokenizer folds case
// itself, on the stored text and on the search words alike. Bytes that are not UTF-8 pass through.
std::string search_text(std::string_view text);

// While it lives, the connection has the SQL function search_text(a, b, ...): the texts among
// its arguments that are not NULL, joined by single spaces, in the form of search_text above;
// NULL when every argument is NULL. Must not outlive its connection.
class SearchTextFunction {
 public:
  static std::expected<SearchTextFunction, std::string> add(Connection& conn);
  SearchTextFunction(SearchTextFunction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SearchTextFunction& operator=(SearchTextFunction&&) = delete;
  ~SearchTextFunction();

 private:
  explicit SearchTextFunction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace db
