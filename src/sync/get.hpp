// A GET to the site with the mapping of failures that the synchronisation, the body download and
// the site search share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sync/agent.hpp"

namespace exchange {

// Sends a GET of the site's origin followed directly by `path` (a slash first, maybe a query)
// through `agent`. A transport error gives OFFLINE; a final status of 400 or above gives
// status_text (the body is not read); any other status gives the answer, whose body is the
// document to read.
std::expected<Answer, std::string> get(Agent& agent, std::string_view path);

}  // namespace exchange
