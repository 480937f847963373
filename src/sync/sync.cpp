#include "sync/sync.hpp"

#include <algorithm>
#include <unordered_set>

#include "client/answer.hpp"
#include "db/db.hpp"
#include "db/writers.hpp"
#include "json/records.hpp"
#include "json/write.hpp"
#include "outbox/outbox.hpp"
#include "sync/bodies.hpp"

// The synchronisation's report as JSON, its keys in this order.
template <>
struct json::Declaration<exchange::Report> {
  using R = exchange::Report;
  static constexpr std::string_view name = "Report";
  static constexpr std::tuple fields = {
      field("added", &R::added),   field("updated", &R::updated), field("removed", &R::removed),
      field("bodies", &R::bodies), field("cursor", &R::cursor),   field("sent", &R::sent),
      field("failed", &R::failed),
  };
};

namespace exchange {

common::Record to_json(const Report& report) { return json::to_record(report); }

namespace {

// The catalogue path: the whole catalogue without a cursor, else the changes since it. Only
// spaces are escaped; the URL parsing of the client does the rest.
std::string catalog_path(const std::optional<std::string>& cursor) {
  std::string path = "/api/sync/catalog";
  if (!cursor) return path;
  path += "?since=";
  for (char c : *cursor) {
    if (c == ' ') {
      path += "%20";
    } else {
      path += c;
    }
  }
  return path;
}

// Stores the answer's cursor, unless the archive is left with no article: then the cursor is
// cleared, so the next run asks for the whole catalogue. An answer whose id list was wrongly
// empty thus costs one full catalogue, not the archive for good (a cursor kept with it would
// bring back only what changed after it).
std::expected<void, std::string> store_cursor(db::Connection& conn, const std::string& cursor) {
  auto any = db::Statement::prepare(conn, "SELECT EXISTS (SELECT 1 FROM articles)");
  if (!any) return std::unexpected(any.error());
  auto row = any->step();
  if (!row) return std::unexpected(row.error());
  if (*row && any->column_int64(0) != 0) {
    if (auto set = db::kv_set(conn, db::KV_CURSOR, cursor); !set)
      return std::unexpected(set.error());
    return {};
  }
  auto clear = db::Statement::prepare(conn, "DELETE FROM kv WHERE key = ?");
  if (!clear) return std::unexpected(clear.error());
  if (auto ran = clear->bind(1, db::KV_CURSOR).run(); !ran) return std::unexpected(ran.error());
  return {};
}

// What the catalogue step leaves to the rest of the run: the stale bodies to fetch (or the error
// of their query), and the articles whose full-text row waits for their body.
struct Catalogued {
  std::expected<std::vector<int64_t>, std::string> stale;
  std::unordered_set<int64_t> unbuilt;
};

// The full-text rows of the catalogue step. Each article written (and each left without a row by
// an earlier run that ended before its body) gets its row built once in this run: here, unless
// this run fetches its body, which then builds it; until then its old row is gone, so that the
// archive search finds it once its body is written. `stale` is the run's list of bodies to fetch
// (none when its query failed: then every row is built here). Gives the articles left to build.
std::expected<std::unordered_set<int64_t>, std::string> build_catalog_fts(
    db::Connection& conn, std::vector<int64_t> written,
    const std::expected<std::vector<int64_t>, std::string>& stale) {
  auto missing = db::missing_fts(conn);
  if (!missing) return std::unexpected(missing.error());
  written.insert(written.end(), missing->begin(), missing->end());
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());

  std::unordered_set<int64_t> fetched;
  if (stale) fetched.insert(stale->begin(), stale->end());
  std::unordered_set<int64_t> unbuilt;
  for (int64_t id : written) {
    auto done = fetched.contains(id) ? db::drop_fts(conn, id) : db::refresh_fts(conn, id);
    if (!done) return std::unexpected(done.error());
    if (fetched.contains(id)) unbuilt.insert(id);
  }
  return unbuilt;
}

// Writes the catalogue rows, the removals, the metadata and the cursor in one transaction, and
// counts into `report`. The list of stale bodies is read inside it, from what it wrote, to know
// which full-text rows wait for their bodies.
std::expected<Catalogued, std::string> write_catalog(db::Connection& conn,
                                                     const json::Catalog& catalog,
                                                     const json::Meta& meta, Report& report) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::vector<int64_t> written;
  for (const auto& row : catalog.rows) {
    auto wrote = db::upsert_catalog(conn, row, db::Fts::deferred);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote == db::CatalogWrite::added) ++report.added;
    if (*wrote == db::CatalogWrite::updated) ++report.updated;
    if (*wrote != db::CatalogWrite::skipped_older) written.push_back(row.id);
  }
  // The id list is the whole site: it runs also when no row changed, and an empty list empties
  // the archive.
  auto removed = db::remove_missing(conn, catalog.ids);
  if (!removed) return std::unexpected(removed.error());
  report.removed = static_cast<uint64_t>(*removed);
  if (auto replaced = db::replace_meta(conn, meta); !replaced) {
    return std::unexpected(replaced.error());
  }
  if (auto stored = store_cursor(conn, catalog.cursor); !stored) {
    return std::unexpected(stored.error());
  }
  Catalogued out{wanted_stale(conn), {}};
  auto unbuilt = build_catalog_fts(conn, std::move(written), out.stale);
  if (!unbuilt) return std::unexpected(unbuilt.error());
  out.unbuilt = std::move(*unbuilt);
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return out;
}

}  // namespace

std::expected<Report, std::string> sync(db::Connection& conn,
                                        const client::AgentSettings& settings) {
  // A cursor that cannot be read ends the run: taken for none, it would fetch the whole catalogue.
  auto cursor = db::kv_get(conn, db::KV_CURSOR);
  if (!cursor) return std::unexpected(cursor.error());
  client::Agent agent(settings);  // the catalogue and the metadata requests
  auto catalog = client::get_record<json::Catalog>(agent, catalog_path(*cursor));
  if (!catalog) return std::unexpected(catalog.error());

  // The outbox is replayed before the version check, so what the user wrote reaches the site
  // even when this program is too old for its catalogue.
  Report report;
  auto flushed = outbox::flush(conn, settings);
  if (!flushed) return std::unexpected(flushed.error());
  report.sent = flushed->sent;
  report.failed = flushed->failed;

  if (catalog->version > SYNC_VERSION_MAX) return std::unexpected(std::string(SITE_TOO_NEW));

  auto meta = client::get_record<json::Meta>(agent, "/api/sync/meta");
  if (!meta) return std::unexpected(meta.error());

  report.cursor = catalog->cursor;
  auto catalogued = write_catalog(conn, *catalog, *meta, report);
  if (!catalogued) return std::unexpected(catalogued.error());
  std::vector<json::CatalogRow>().swap(catalog->rows);  // written: not needed for the bodies

  const auto& stale = catalogued->stale;
  if (!stale) return std::unexpected(stale.error());
  auto bodies = download(conn, *stale, settings, catalogued->unbuilt);
  // A run that ends at a failed request still leaves every article it wrote searchable by its
  // catalogue texts; the failure it reports is the request's.
  // The rows still waiting for bodies that the run did not write (the site sent none, or the run
  // ended at a failed request) are built in one pass over their ids.
  auto built = db::refresh_fts(conn, {catalogued->unbuilt.begin(), catalogued->unbuilt.end()});
  if (!bodies) return std::unexpected(bodies.error());
  if (!built) return std::unexpected(built.error());
  report.bodies = *bodies;

  auto synced = db::Statement::prepare(
      conn,
      "INSERT INTO kv (key, value) VALUES (?, datetime('now')) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value");
  if (!synced) return std::unexpected(synced.error());
  if (auto ran = synced->bind(1, db::KV_SYNCED_AT).run(); !ran) return std::unexpected(ran.error());

  // Many rows rewritten leave the full-text index in many small segments; merged, the archive
  // search reads fewer. Its failure changes nothing that was synchronised.
  if (report.added + report.updated + report.removed + report.bodies >= db::FTS_OPTIMIZE_ROWS) {
    (void)db::optimize_fts(conn);
  }
  return report;
}

}  // namespace exchange
