#include "sync/sync.hpp"

#include "client/get.hpp"
#include "db/db.hpp"
#include "outbox/outbox.hpp"
#include "pack/records.hpp"
#include "pack/writers.hpp"
#include "sync/bodies.hpp"

namespace exchange {

common::Record to_json(const Report& report) {
  common::Record out;
  out["added"] = report.added;
  out["updated"] = report.updated;
  out["removed"] = report.removed;
  out["bodies"] = report.bodies;
  out["cursor"] = report.cursor;
  out["sent"] = report.sent;
  out["failed"] = report.failed;
  return out;
}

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
    if (auto set = db::kv_set(conn, "cursor", cursor); !set) return std::unexpected(set.error());
    return {};
  }
  auto clear = db::Statement::prepare(conn, "DELETE FROM kv WHERE key = 'cursor'");
  if (!clear) return std::unexpected(clear.error());
  if (auto ran = clear->run(); !ran) return std::unexpected(ran.error());
  return {};
}

// Writes the catalogue rows, the removals, the metadata and the cursor in one transaction, and
// counts into `report`.
std::expected<void, std::string> write_catalog(db::Connection& conn, const pack::Catalog& catalog,
                                               const pack::Meta& meta, Report& report) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& row : catalog.rows) {
    auto wrote = pack::upsert_catalog(conn, row);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote == pack::CatalogWrite::added) ++report.added;
    if (*wrote == pack::CatalogWrite::updated) ++report.updated;
  }
  // The id list is the whole site: it runs also when no row changed, and an empty list empties
  // the archive.
  auto removed = pack::remove_missing(conn, catalog.ids);
  if (!removed) return std::unexpected(removed.error());
  report.removed = static_cast<uint64_t>(*removed);
  if (auto replaced = pack::replace_meta(conn, meta); !replaced) {
    return std::unexpected(replaced.error());
  }
  if (auto stored = store_cursor(conn, catalog.cursor); !stored) {
    return std::unexpected(stored.error());
  }
  return tx->commit();
}

}  // namespace

std::expected<Report, std::string> sync(db::Connection& conn,
                                        const client::AgentSettings& settings) {
  // A cursor that cannot be read ends the run: taken for none, it would fetch the whole catalogue.
  auto cursor = db::kv_get(conn, "cursor");
  if (!cursor) return std::unexpected(cursor.error());
  client::Agent agent(settings);  // the catalogue and the metadata requests
  auto catalog = client::get_record<pack::Catalog>(agent, catalog_path(*cursor));
  if (!catalog) return std::unexpected(catalog.error());

  // The outbox is replayed before the version check, so what the user wrote reaches the site
  // even when this program is too old for its catalogue.
  Report report;
  auto flushed = outbox::flush(conn, settings);
  if (!flushed) return std::unexpected(flushed.error());
  report.sent = flushed->sent;
  report.failed = flushed->failed;

  if (catalog->version > SYNC_VERSION_MAX) return std::unexpected(std::string(SITE_TOO_NEW));

  auto meta = client::get_record<pack::Meta>(agent, "/api/sync/meta");
  if (!meta) return std::unexpected(meta.error());

  report.cursor = catalog->cursor;
  if (auto written = write_catalog(conn, *catalog, *meta, report); !written) {
    return std::unexpected(written.error());
  }
  std::vector<pack::CatalogRow>().swap(catalog->rows);  // written: not needed for the bodies

  auto stale = wanted_stale(conn);
  if (!stale) return std::unexpected(stale.error());
  auto bodies = download(conn, *stale, settings);
  if (!bodies) return std::unexpected(bodies.error());
  report.bodies = *bodies;

  auto synced = db::Statement::prepare(
      conn,
      "INSERT INTO kv (key, value) VALUES ('synced_at', datetime('now')) ON CONFLICT(key) DO "
      "UPDATE SET value = excluded.value");
  if (!synced) return std::unexpected(synced.error());
  if (auto ran = synced->run(); !ran) return std::unexpected(ran.error());

  // Many rows rewritten leave the full-text index in many small segments; merged, the archive
  // search reads fewer. Its failure changes nothing that was synchronised.
  if (report.added + report.updated + report.removed + report.bodies >= pack::FTS_OPTIMIZE_ROWS) {
    (void)pack::optimize_fts(conn);
  }
  return report;
}

}  // namespace exchange
