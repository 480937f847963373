#include "db/search_text.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "common/utf8.hpp"

namespace db {

namespace {

// The letter of each pointed presentation form U+FB1D to U+FB4E whose canonical decomposition is
// a letter and points (the points then go); 0 for the forms that stay as they are: the point
// U+FB1E, the wide and alternative letters U+FB20 to U+FB29, unassigned places.
constexpr char32_t FIRST_FORM = 0xFB1D;
constexpr std::array<char32_t, 0xFB4F - FIRST_FORM> FORM_LETTERS = {
    0x05D9, 0,      0x05F2, 0,      0,      0,      0,      0,      0,      0,       // FB1D-FB26
    0,      0,      0,      0x05E9, 0x05E9, 0x05E9, 0x05E9, 0x05D0, 0x05D0, 0x05D0,  // FB27-FB30
    0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0,      0x05D8, 0x05D9, 0x05DA,  // FB31-FB3A
    0x05DB, 0x05DC, 0,      0x05DE, 0,      0x05E0, 0x05E1, 0,      0x05E3, 0x05E4,  // FB3B-FB44
    0,      0x05E6, 0x05E7, 0x05E8, 0x05E9, 0x05EA, 0x05D5, 0x05D1, 0x05DB, 0x05E4,  // FB45-FB4E
};

// Vowel points and cantillation up to meteg, rafe, shin and sin dots, upper and lower dots,
// qamats qatan.
bool is_point(char32_t c) {
  return (c >= 0x0591 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 || c == 0x05C2 || c == 0x05C4 ||
         c == 0x05C5 || c == 0x05C7;
}

// Maqaf, paseq, sof pasuq.
bool is_separator(char32_t c) { return c == 0x05BE || c == 0x05C0 || c == 0x05C3; }

bool is_quote(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'`':
    case 0x05F3:  // geresh
    case 0x05F4:  // gershayim
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x00B4:
      return true;
    default:
      return false;
  }
}

// Final kaf, mem, nun, pe and tsadi stand one place after their base letters.
char32_t plain_letter(char32_t c) {
  switch (c) {
    case 0x05DA:
    case 0x05DD:
    case 0x05DF:
    case 0x05E3:
    case 0x05E5:
      return c + 1;
    default:
      return c;
  }
}

void join_search_texts(sqlite3_context* context, int argc, sqlite3_value** argv) {
  std::string joined;
  bool any = false;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (!text) return sqlite3_result_error_nomem(context);
    if (any) joined += ' ';
    joined += search_text({text, static_cast<size_t>(sqlite3_value_bytes(argv[i]))});
    any = true;
  }
  if (!any) return sqlite3_result_null(context);
  sqlite3_result_text64(context, joined.data(), joined.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const std::optional<char32_t> decoded = common::decode_utf8(text, i, length);
    // Bytes of no character, and characters beyond U+FFFF, which the fold does not change, are
    // copied as they are.
    if (!decoded || *decoded > 0xFFFF) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    i += length;
    char32_t c = *decoded;
    if (c < 0x80) {
      if (!is_quote(c)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    if (c >= FIRST_FORM && c < FIRST_FORM + FORM_LETTERS.size() && FORM_LETTERS[c - FIRST_FORM]) {
      c = FORM_LETTERS[c - FIRST_FORM];
    }
    if (is_point(c) || is_quote(c)) continue;
    common::append_utf8(out, is_separator(c) ? U' ' : plain_letter(c));
  }
  return out;
}

std::expected<SearchTextFunction, std::string> SearchTextFunction::add(Connection& conn) {
  int rc =
      sqlite3_create_function_v2(conn.get(), "search_text", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, &join_search_texts, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_text(conn.get()));
  return SearchTextFunction(conn.get());
}

SearchTextFunction::~SearchTextFunction() {
  if (db_) {
    sqlite3_create_function_v2(db_, "search_text", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace db
