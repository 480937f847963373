// The writers of the site's records into the archive: catalogue rows, bodies with their
// references, the topic and abbreviation lists, the removal of articles the site no longer has,
// and the full-text rows. Shared by the pack import, the synchronisation and the body download.
//
// Each runs plain statements on the caller's connection and never begins, commits or rolls back
// a transaction: the caller wraps its whole batch in one and rolls it back when a writer fails.
// A failure is the database library's message of the first statement that failed.
//
// Time stamps are compared byte by byte (the shorter text is the smaller when one is a prefix of
// the other); a stored row is replaced by an incoming one whose time stamp is equal or greater.
//
// The full-text row of an article has the article id as its rowid, so it is replaced by a lookup
// rather than a scan of the whole index.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/records.hpp"

namespace db {

// Whether a writer rebuilds the article's full-text row itself, or leaves that to its caller,
// who then calls refresh_fts once for every article it wrote. A batch that writes both the
// catalogue row and the body of an article thus builds its full-text row once instead of
// building it, deleting it and building it again (which more than doubles the cost of the index
// in a large import). The row ends the same either way.
enum class Fts { refresh, deferred };

enum class CatalogWrite {
  added,          // no row with this id existed
  updated,        // a row existed and was rewritten
  skipped_older,  // the stored row is newer: nothing written
};

// Writes one catalogue row (every catalogue column of `articles`, the institution row it names)
// and rebuilds the article's full-text row, unless the stored row is newer. Leaves a stored body
// and its search text alone.
std::expected<CatalogWrite, std::string> upsert_catalog(Connection& conn,
                                                        const json::CatalogRow& row,
                                                        Fts fts = Fts::refresh);

// Stores one body, replaces the article's references and rebuilds its full-text row. False, with
// nothing written, when the article has no catalogue row or its stored body is newer.
std::expected<bool, std::string> upsert_body(Connection& conn, const json::BodyRow& row,
                                             Fts fts = Fts::refresh);

// Replaces the whole topic list (a repeated name stored once) and abbreviation list.
std::expected<void, std::string> replace_meta(Connection& conn, const json::Meta& meta);

// Deletes every article whose id is not in `ids`, with its references and full-text row, then the
// institutions no article names any more. Gives the number of articles deleted. Fills the
// connection's temporary table `keep`.
std::expected<int64_t, std::string> remove_missing(Connection& conn,
                                                   const std::vector<int64_t>& ids);

// Rebuilds the full-text row of article `id` from its `articles` row: title = index_title,
// body = index_meta, a line feed, index_body (a NULL half counting as empty). An id without an
// `articles` row loses its full-text row.
std::expected<void, std::string> refresh_fts(Connection& conn, int64_t id);

// Rebuilds the full-text rows of `ids` (each once, a repeat ignored) in one transaction and in
// ascending order of id, as an import builds its rows: built in the order articles come, each row
// would land in a part of the index that later rows write again.
std::expected<void, std::string> refresh_fts(Connection& conn, std::vector<int64_t> ids);

// Builds the full-text row of every article, or of those that `which` (a condition on `articles`)
// selects, from its `articles` row as refresh_fts does for one, into an index that holds none of
// them yet (a full-text table made anew, or rows just deleted).
std::expected<void, std::string> fill_fts(Connection& conn, std::string_view which = {});

// Deletes the full-text row of article `id`, whose row the caller builds again later
// (refresh_fts) from what it is about to write: the old row is not kept meanwhile, so an article
// without a full-text row is always one whose row is still to be built.
std::expected<void, std::string> drop_fts(Connection& conn, int64_t id);

// The articles that have no full-text row: those a synchronisation left to build
// after their bodies when it ended before it could. Read from the index's own table of row
// sizes (one small row an article, keyed by the article id) rather than through the index, which
// takes a lookup of its stored text for every article (16 against 250 ms on 50,000 articles).
// Unordered.
std::expected<std::vector<int64_t>, std::string> missing_fts(Connection& conn);

// Makes the full-text table anew, as the file declares it, and builds every article's row from
// `articles`: what a damaged index is mended with, whatever its own stored rows hold.
std::expected<void, std::string> rebuild_fts(Connection& conn);

// Merges the full-text index into one segment (FTS5's optimize), which the archive search then
// reads in fewer lookups. Worth it after a batch that rewrote many rows: its cost grows with the
// whole index, a few seconds on 50,000 articles. The merge reads every segment, so it finds a
// damaged index (a search then fails "database disk image is malformed"); that index is rebuilt
// (rebuild_fts) in a transaction of its own, about as long as the merge. `conn` must not be inside
// a transaction.
std::expected<void, std::string> optimize_fts(Connection& conn);

// A synchronisation that wrote at least this many rows (catalogue rows, bodies, removals) ends
// with optimize_fts.
constexpr uint64_t FTS_OPTIMIZE_ROWS = 1000;

}  // namespace db
