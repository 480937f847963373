// The any-JSON reader: free JSON values under the record reader's syntax rules and messages.
#include "json/reader.hpp"

#include "json/fields.hpp"
#include "json/parser.hpp"

namespace json::detail {

// Any value; objects keep the last value of a repeated key. Containers count against the
// nesting limit, which also bounds this function's recursion.
bool read(Parser& p, common::Json& out) {
  switch (int c = p.skip_ws()) {
    case -1:
      return p.fail_at_peek("EOF while parsing a value");
    case 'n':
    case 't':
    case 'f':
      // Set from the first byte alone, before the rest of the literal is checked; on failure the
      // two entry points below drop the whole value.
      out = c == 'n' ? common::Json(nullptr) : common::Json(c == 't');
      return p.parse_literal(c);
    case '"': {
      p.take();
      std::string_view text;
      if (!p.parse_string(text)) return false;
      out = std::string(text);
      return true;
    }
    case '[':
      out = common::Json::array();
      return p.parse_list(
          [&] { return read(p, out.get_ref<common::Json::array_t&>().emplace_back()); });
    case '{':
      out = common::Json::object();
      return p.parse_object([&](std::string_view view) {
        // Copied before the colon is read, since moving on may refill the buffer or reuse the
        // scratch string that the view points into.
        std::string key(view);
        common::Json value;
        if (!p.parse_colon() || !read(p, value)) return false;
        // Assigns over an existing key, so {"a":1,"a":2} yields 2; a plain insert would keep 1.
        out.get_ref<common::Json::object_t&>().insert_or_assign(std::move(key), std::move(value));
        return true;
      });
    default: {
      if (c != '-' && (c < '0' || c > '9')) return p.fail_at_peek("expected value");
      Number n;
      if (!p.parse_number(&n)) return false;
      switch (n.kind) {
        case Number::unsigned_integer:
          // Integers are stored signed whenever they fit: 9223372036854775807 becomes int64_t,
          // while 9223372036854775808 stays unsigned.
          if (n.u <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(n.u);
          } else {
            out = n.u;
          }
          break;
        case Number::signed_integer:
          out = n.i;
          break;
        case Number::floating:
          out = n.f;
          break;
      }
      return true;
    }
  }
}

}  // namespace json::detail

namespace json {

std::expected<common::Json, std::string> read_json_text(std::string_view text) {
  detail::Parser parser(text);
  common::Json out;
  // Gives only the message, which already contains the line and column of a syntax error.
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error().message);
  return out;
}

std::expected<common::Json, ReadError> read_json_stream(common::ByteSource& source) {
  detail::Parser parser(source);
  common::Json out;
  // Returns the whole ReadError, so the caller can tell a failed source from bad JSON by
  // source_failed.
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error());
  return out;
}

}  // namespace json
