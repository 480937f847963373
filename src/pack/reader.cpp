// The any-JSON reader: free JSON values under the record reader's syntax rules and messages.
#include "pack/reader.hpp"

#include "pack/fields.hpp"
#include "pack/parser.hpp"

namespace pack::detail {

// Any value; objects keep the last value of a repeated key. Containers count against the
// nesting limit, which also bounds this function's recursion.
bool read(Parser& p, common::Json& out) {
  // skip_ws only peeks, with -1 at the end of the text. Word, string and container cases take the
  // byte themselves; a number's first byte stays unread because parse_number needs the sign or
  // digit.
  switch (int c = p.skip_ws()) {
    case -1:
      return p.fail_at_peek("EOF while parsing a value");
    case 'n':
      p.take();
      out = nullptr;
      // The first letter is already taken, so only the rest of the word is matched. The value set
      // above counts only if this succeeds.
      return p.parse_ident("ull");
    case 't':
      p.take();
      out = true;
      return p.parse_ident("rue");
    case 'f':
      p.take();
      out = false;
      return p.parse_ident("alse");
    case '"': {
      p.take();
      std::string_view text;
      if (!p.parse_string(text)) return false;
      out = std::string(text);
      return true;
    }
    case '[': {
      if (!p.enter()) return false;
      p.take();
      out = common::Json::array();
      auto& items = out.get_ref<common::Json::array_t&>();
      for (bool first = true;;) {
        auto next = p.next_element(first);
        if (next == Parser::Next::failed) return false;
        if (next == Parser::Next::end) break;
        // The element is built in place. The reference stays good during the recursion because
        // `items` grows again only after the nested read returns.
        if (!read(p, items.emplace_back())) return false;
      }
      // next_element leaves the closing bracket unread, so it is taken here. leave pairs with
      // enter; the failure paths skip it because a failure ends the whole parse.
      p.take();
      p.leave();
      return true;
    }
    case '{': {
      if (!p.enter()) return false;
      p.take();
      out = common::Json::object();
      auto& members = out.get_ref<common::Json::object_t&>();
      for (bool first = true;;) {
        auto next = p.next_key(first);
        if (next == Parser::Next::failed) return false;
        if (next == Parser::Next::end) break;
        std::string_view view;
        if (!p.parse_string(view)) return false;
        // Copied before the value is read: that moves the same parser on, and the view may not
        // outlast it.
        std::string key(view);
        common::Json value;
        if (!p.parse_colon() || !read(p, value)) return false;
        // A plain insert would keep the first value: {"a":1,"a":2} must give 2.
        members.insert_or_assign(std::move(key), std::move(value));
      }
      p.take();
      p.leave();
      return true;
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return p.fail_at_peek("expected value");
      Number n;
      if (!p.parse_number(&n)) return false;
      switch (n.kind) {
        case Number::unsigned_integer:
          // Stored signed whenever it fits, so 5 and -5 have the same type. 9223372036854775807 is
          // the last such value; 9223372036854775808 stays unsigned.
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

}  // namespace pack::detail

namespace pack {

std::expected<common::Json, std::string> read_json_text(std::string_view text) {
  detail::Parser parser(text);
  common::Json out;
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error().message);
  return out;
}

// Hands on the parser's whole error, where read_json_text keeps only its message. In both, a
// half-built value is dropped on failure.
std::expected<common::Json, ReadError> read_json_stream(common::ByteSource& source) {
  detail::Parser parser(source);
  common::Json out;
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error());
  return out;
}

}  // namespace pack
