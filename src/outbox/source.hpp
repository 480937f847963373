// Source texts: the texts an essay cites, fetched through the site and cached in the archive for
// reading without a network.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/agent.hpp"
#include "common/json.hpp"
#include "db/connection.hpp"

namespace outbox {

// How a text fetched from the site is stored as the cached text of its source: store_source, on
// the caller's connection or through the archive's writer.
using StoreSource = std::function<std::expected<void, std::string>(const common::Json& text)>;

// The text of the source `ref` (any JSON value, as the site gave it). A cached text is served
// from source_cache without asking the site; otherwise it is fetched from "/api/source?ref=" and
// stored (as compact JSON) by `store` (by default on `conn`) before it is returned. The site is
// asked with no transaction open on `conn`, so a caller that stores through another connection
// holds nothing of the archive while the site answers. Failures: the reader's message for a cached
// text that is not JSON; fixed texts for an unreachable site, 404 and other statuses of 400 or
// above; client::TOO_SLOW for a site below the client's rate floor; the reading text of an answer
// that is not JSON; the database's message when the store fails or the cache cannot be read (the
// site is then not asked). Nothing is stored for a failed request.
std::expected<common::Json, std::string> source(db::Connection& conn, std::string_view ref,
                                                const client::AgentSettings& settings = {},
                                                const StoreSource& store = {});

// Stores `text` as the cached text of `ref`.
std::expected<void, std::string> store_source(db::Connection& conn, std::string_view ref,
                                              const common::Json& text);

}  // namespace outbox
