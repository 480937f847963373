#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "db/db.hpp"

namespace db {

namespace {

// Binds one JSON parameter value as the SQL value the page means by it.
void bind_json(Statement& stmt, int index, const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
      stmt.bind_null(index);
      break;
    case common::Json::value_t::boolean:
      stmt.bind(index, int64_t{value.get<bool>()});
      break;
    case common::Json::value_t::number_integer:
      stmt.bind(index, value.get<int64_t>());
      break;
    case common::Json::value_t::number_unsigned: {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        stmt.bind(index, static_cast<int64_t>(u));
      } else {
        stmt.bind(index, static_cast<double>(u));
      }
      break;
    }
    case common::Json::value_t::number_float:
      stmt.bind(index, value.get<double>());
      break;
    case common::Json::value_t::string:
      stmt.bind(index, std::string_view(value.get_ref<const std::string&>()));
      break;
    default:  // arrays and objects: their compact text, keys in byte order
      stmt.bind(index, std::string_view(common::compact(value)));
      break;
  }
}

// What a row costs beside its texts once it is read as objects (by the page, which parses the
// reply, or by `query`): the row object in the list, and for each value the node of the row
// object that holds it with its name.
constexpr int64_t HELD_PER_ROW = 96;
constexpr int64_t HELD_PER_VALUE = 96;
constexpr size_t LARGE_REPLY = 1 << 20;

// Appends `text`, well-formed UTF-8, as a JSON string: quote marks, backslashes and control
// characters escaped as the JSON library writes them, everything else as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // the start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// The bytes `text` takes in the reply as a JSON string: its quotes and escapes, and when it is not
// UTF-8 (`utf8` false) a U+FFFD of three bytes for each ill-formed part. The bytes that take an
// escape are ASCII, which stands alone in either case.
int64_t json_string_size(std::string_view text, bool utf8) {
  size_t size = 2 + (utf8 ? text.size() : common::lossy_utf8_size(text));
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' ||
        byte == '\r' || byte == '\t') {
      size += 1;
    } else if (byte < 0x20) {
      size += 5;  // \u00XX
    }
  }
  return static_cast<int64_t>(size);
}

// The reply's JSON text as it grows, bounded by what it will cost: its bytes as they will be sent,
// plus what holding each row and value as objects costs beside them (in the page, which parses
// the reply, or in `query`). Every value is measured before it is added, so neither a text whose
// escapes make it longer nor a row of many values takes the text far past the bound.
class Reply {
 public:
  explicit Reply(int64_t limit) : limit_(limit) {}

  // Opens a row: false when even that would go past the bound.
  bool open_row() {
    held_ += HELD_PER_ROW;
    return append(text_.size() == 1 ? "{" : ",{");
  }
  // Adds the column's value as the page sees it, under `key` (',"name":'): false, with nothing
  // added, when it would go past the bound.
  bool add(const std::string& key, const Statement& stmt, int col) {
    held_ += HELD_PER_VALUE;
    switch (stmt.column_type(col)) {
      case SQLITE_INTEGER: {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, stmt.column_int64(col)).ptr;
        return append(key, std::string_view(digits, static_cast<size_t>(end - digits)));
      }
      case SQLITE_FLOAT: {
        double d = stmt.column_double(col);
        return append(key, std::isfinite(d) ? common::compact(common::Json(d)) : "null");
      }
      case SQLITE_TEXT: {
        std::string_view text = stmt.column_text(col);
        const bool utf8 = common::valid_utf8(text);
        const int64_t size = json_string_size(text, utf8);
        if (!room(key.size(), size)) return false;
        grow(key.size() + static_cast<size_t>(size));
        text_ += key;
        append_json_string(text_, utf8 ? text : common::lossy_utf8(text));
        return true;
      }
      default:  // NULL, and BLOBs: the page never sees bytes
        return append(key, "null");
    }
  }
  bool close_row() { return append("}"); }
  // The whole reply, its closing bracket included.
  std::string finish() && {
    text_ += ']';
    return std::move(text_);
  }

 private:
  bool room(size_t key, int64_t value) const {
    // One byte is kept for the reply's closing bracket.
    return static_cast<int64_t>(text_.size() + key + 1) + value + held_ <= limit_;
  }
  // Makes room in the text for `more` bytes. A text past a mebibyte gets its buffer at the bound
  // at once: only the pages written take memory, and growing never copies the text (which would
  // hold it twice).
  void grow(size_t more) {
    const size_t need = text_.size() + more + 1;
    if (need <= text_.capacity()) return;
    text_.reserve(need <= LARGE_REPLY ? need : static_cast<size_t>(limit_) + 1);
  }
  bool append(std::string_view key, std::string_view value = {}) {
    if (!room(key.size(), static_cast<int64_t>(value.size()))) return false;
    grow(key.size() + value.size());
    text_ += key;
    text_ += value;
    return true;
  }

  int64_t limit_;
  int64_t held_ = 0;
  std::string text_ = "[";
};

// Ends the connection's statements with SQLite's "interrupted" once a deadline has passed; the
// handler is removed when the guard goes.
class Deadline {
 public:
  Deadline(sqlite3* db, std::chrono::steady_clock::duration budget)
      : db_(db), at_(std::chrono::steady_clock::now() + budget) {
    // Every 1,000 virtual-machine instructions: a few microseconds.
    sqlite3_progress_handler(db_, 1000, passed, &at_);
  }
  ~Deadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  static int passed(void* at) {
    return std::chrono::steady_clock::now() >=
           *static_cast<std::chrono::steady_clock::time_point*>(at);
  }
  sqlite3* db_;
  std::chrono::steady_clock::time_point at_;
};

std::expected<std::string, std::string> run_query(Connection& conn, std::string_view sql,
                                                  const common::Json& params, int64_t reply_limit) {
  std::string_view rest;
  auto stmt = Statement::prepare(conn, sql, &rest);
  if (!stmt) return std::unexpected(stmt.error());
  if (!rest.empty()) {
    auto second = Statement::prepare(conn, rest);
    if (!second) return std::unexpected(second.error());
    if (!second->empty()) return std::unexpected("Multiple statements provided");
  }
  if (stmt->empty()) return std::unexpected("No SQL statement provided");

  // Each name as it opens its value in a row: ',"name":' (the first without the comma).
  int columns = sqlite3_column_count(stmt->get());
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt->get(), c);
    std::string key = c == 0 ? "" : ",";
    append_json_string(key, common::lossy_utf8(name ? name : ""));
    keys.push_back(key + ':');
  }

  int needed = sqlite3_bind_parameter_count(stmt->get());
  int given = params.is_array() ? static_cast<int>(params.size()) : 0;
  for (int k = 1; k <= needed && k <= given; ++k) {
    bind_json(*stmt, k, params[static_cast<size_t>(k - 1)]);
  }
  if (given != needed) {
    int got = given < needed ? given : needed + 1;
    return std::unexpected("Wrong number of parameters passed to query. Got " +
                           std::to_string(got) + ", needed " + std::to_string(needed));
  }

  const std::string too_large = "query result too large";
  Reply reply(reply_limit);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!reply.open_row()) return std::unexpected(too_large);
    for (int c = 0; c < columns; ++c) {
      if (!reply.add(keys[static_cast<size_t>(c)], *stmt, c)) return std::unexpected(too_large);
    }
    if (!reply.close_row()) return std::unexpected(too_large);
  }
  return std::move(reply).finish();
}

}  // namespace

std::expected<std::string, std::string> query_text(Connection& conn, std::string_view sql,
                                                   const common::Json& params,
                                                   const QueryLimits& limits) {
  std::expected<std::string, std::string> result;
  try {
    Deadline deadline(conn.get(), limits.time);
    result = run_query(conn, sql, params, limits.reply);
  } catch (const std::bad_alloc&) {
    // The rows held so far are freed with the stack; the connection stays usable.
    result = std::unexpected("out of memory");
  }
  // The page's SQL may have begun a transaction ("BEGIN"); none outlives the call.
  if (!sqlite3_get_autocommit(conn.get())) {
    sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return result;
}

std::expected<common::Json, std::string> query(Connection& conn, std::string_view sql,
                                               const common::Json& params,
                                               const QueryLimits& limits) {
  auto text = query_text(conn, sql, params, limits);
  if (!text) return std::unexpected(text.error());
  try {
    return common::Json::parse(*text);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

}  // namespace db
