#include "client/search.hpp"

#include "client/answer.hpp"
#include "client/site.hpp"

namespace client {

namespace {

// The first `count` characters of UTF-8 `text` (a character is a lead byte and the continuation
// bytes after it).
std::string_view first_chars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace

std::expected<common::Json, std::string> site_search(std::string_view q,
                                                     const AgentSettings& settings) {
  Agent client(settings);
  auto answer =
      get(client, "/api/search?q=" + percent_encode(first_chars(q, SEARCH_QUERY_MAX_CHARS)));
  if (!answer) return std::unexpected(answer.error());
  return read_json_answer(*answer);
}

}  // namespace client
