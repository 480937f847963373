// Source texts: the texts an essay cites, fetched through the site and cached in the archive for
// reading without a network.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/agent.hpp"
#include "common/json.hpp"
#include "db/connection.hpp"

namespace outbox {

// The text of the source `ref` (any JSON value, as the site gave it). A cached text is served
// from source_cache without asking the site; otherwise it is fetched from "/api/source?ref=" and
// stored (as compact JSON) before it is returned. Failures: the reader's message for a cached
// text that is not JSON; fixed texts for an unreachable site, 404 and other statuses of 400 or
// above; client::TOO_SLOW for a site below the client's rate floor; the reading text of an answer
// that is not JSON; the database's message when the store fails or the cache cannot be read (the
// site is then not asked). Nothing is stored for a failed request. The three steps, for a caller
// that must not hold the archive while the site answers:
std::expected<common::Json, std::string> source(db::Connection& conn, std::string_view ref,
                                                const client::AgentSettings& settings = {});

// The cached text of `ref`, or none when it is not cached.
std::expected<std::optional<common::Json>, std::string> cached_source(db::Connection& conn,
                                                                      std::string_view ref);
// The text of `ref` from the site; touches no database.
std::expected<common::Json, std::string> fetch_source(std::string_view ref,
                                                      const client::AgentSettings& settings = {});
// Stores `text` as the cached text of `ref`.
std::expected<void, std::string> store_source(db::Connection& conn, std::string_view ref,
                                              const common::Json& text);

}  // namespace outbox
