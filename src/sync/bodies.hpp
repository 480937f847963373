// Article bodies: which stored bodies are missing or out of date under the download mode, their
// download from the site in requests of at most 50 ids, and their removal from the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/agent.hpp"
#include "db/connection.hpp"
#include "db/writers.hpp"
#include "json/records.hpp"

namespace exchange {

// The most article ids in one bodies request.
inline constexpr size_t BODIES_PER_REQUEST = 50;

// The ids of the articles whose body is missing or older than their catalogue row, newest
// `published_at` first (articles without one last), among those the archive's view
// `wanted_articles` lists: in mode "chosen" (the key `download` holds exactly that text) only
// those with a body already stored, kept, or of a followed tractate or topic; in any other mode all
// of them. Fails with the database's message.
std::expected<std::vector<int64_t>, std::string> wanted_stale(db::Connection& conn);

// Fetches the bodies of `ids`, in their order, 50 ids a request through one client, and writes
// each request's bodies in a transaction of their own after its answer has been read whole (their
// commits not flushed to disk one by one: a body that a crash takes back is fetched again). The
// full-text rows of the bodies written are built together, in a transaction of their own, before
// it returns (after a failure too), and whenever the site keeps a request waiting
// (AgentSettings::on_idle): a body is found by the archive search once its request is done and the
// site is slow, or the download is. Gives the number of bodies written. A failure leaves the
// earlier requests' bodies committed and does not try the later ids; its text is the site
// client's (OFFLINE, TOO_SLOW, UNREADABLE, status_text, or UNEXPECTED_ANSWER with the reading text)
// or the database's. A program killed meanwhile leaves written bodies without a full-text row,
// which the next synchronisation builds (db::missing_fts). `settings` are the client's.
std::expected<uint64_t, std::string> download(db::Connection& conn, const std::vector<int64_t>& ids,
                                              const client::AgentSettings& settings = {});

// The same, for a synchronisation: `unbuilt` holds the articles whose full-text row waits for
// their body; the id of every body whose row has been built is taken out of it.
std::expected<uint64_t, std::string> download(db::Connection& conn, const std::vector<int64_t>& ids,
                                              const client::AgentSettings& settings,
                                              std::unordered_set<int64_t>& unbuilt);

// The two steps of one request of `download`, for a caller that must not hold the archive while
// the site answers: the bodies of `ids` (at most BODIES_PER_REQUEST) fetched through `agent` and
// read whole, with the failure texts of `download`; then written in one transaction, giving the
// ids of the bodies written. Their full-text rows are built with them unless `fts` leaves that to
// the caller (a download of many requests builds them together at its end).
std::expected<std::vector<json::BodyRow>, std::string> fetch_bodies(client::Agent& agent,
                                                                    std::span<const int64_t> ids);
std::expected<std::vector<int64_t>, std::string> write_bodies(
    db::Connection& conn, const std::vector<json::BodyRow>& rows, db::Fts fts = db::Fts::refresh);

// Drops the stored bodies of `ids` (with their references, and the body half of their full-text
// rows) in one transaction: all or nothing. Gives the number of bodies that were stored. The
// catalogue rows, their wanted rows and their search titles stay. Sends nothing.
std::expected<uint64_t, std::string> remove(db::Connection& conn, const std::vector<int64_t>& ids);

}  // namespace exchange
