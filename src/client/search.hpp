// The site search: a request of the site that touches no database.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "client/agent.hpp"
#include "common/json.hpp"

namespace client {

// The most characters of a query that are sent.
inline constexpr size_t SEARCH_QUERY_MAX_CHARS = 200;

// Asks the site's search for the first 200 characters of `q` (not trimmed; an empty query is sent
// too) and gives its answer, any JSON value, unchanged. Failures: OFFLINE, TOO_SLOW, UNREADABLE,
// status_text, or the reading text of the answer, bare. Blocking; takes no lock.
std::expected<common::Json, std::string> site_search(std::string_view q,
                                                     const AgentSettings& settings = {});

}  // namespace client
