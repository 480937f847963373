#include "pack/import.hpp"

#include <algorithm>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "pack/gzip.hpp"
#include "pack/reader.hpp"
#include "pack/signature.hpp"
#include "pack/writers.hpp"

namespace pack {
namespace {

constexpr const char* NOT_A_PACK = "זה לא קובץ מאגר.";

// The stored cursor: none when absent or not a text. A failing read is an error, not "no
// cursor": an old pack taken for a newer one would delete newer articles and their bodies.
std::expected<std::optional<std::string>, std::string> stored_cursor(db::Connection& conn) {
  auto stmt = db::Statement::prepare(conn, "SELECT value FROM kv WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, std::string_view("cursor"));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  std::string_view value = stmt->column_text(0);
  if (!common::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The writes of one import, inside its transaction.
std::expected<void, std::string> merge(db::Connection& conn, const Pack& pack, Imported& imported,
                                       std::stop_token stop) {
  // Looked at before each batch of rows, the first included.
  size_t rows = 0;
  auto stopped = [&] { return rows++ % IMPORT_STOP_BATCH == 0 && stop.stop_requested(); };

  auto cursor = stored_cursor(conn);
  if (!cursor) return std::unexpected(cursor.error());
  // An equal cursor counts as newer.
  bool newer = !*cursor || pack.cursor >= **cursor;

  // The full-text row of every article written is built once, after its catalogue row and body.
  std::vector<int64_t> written_ids;
  for (const CatalogRow& row : pack.catalog) {
    if (stopped()) return std::unexpected(std::string(IMPORT_STOPPED));
    auto written = upsert_catalog(conn, row, Fts::deferred);
    if (!written) return std::unexpected(written.error());
    switch (*written) {
      case CatalogWrite::added:
        ++imported.added;
        break;
      case CatalogWrite::updated:
        ++imported.updated;
        break;
      case CatalogWrite::skipped_older:
        ++imported.skipped_older;
        continue;
    }
    written_ids.push_back(row.id);
  }
  for (const BodyRow& row : pack.bodies) {
    if (stopped()) return std::unexpected(std::string(IMPORT_STOPPED));
    auto written = upsert_body(conn, row, Fts::deferred);
    if (!written) return std::unexpected(written.error());
    if (!*written) continue;
    ++imported.bodies;
    written_ids.push_back(row.id);
  }
  std::sort(written_ids.begin(), written_ids.end());
  written_ids.erase(std::unique(written_ids.begin(), written_ids.end()), written_ids.end());
  for (int64_t id : written_ids) {
    if (stopped()) return std::unexpected(std::string(IMPORT_STOPPED));
    if (auto refreshed = refresh_fts(conn, id); !refreshed) return refreshed;
  }
  if (newer) {
    auto removed = remove_missing(conn, pack.ids);
    if (!removed) return std::unexpected(removed.error());
    imported.removed = static_cast<uint64_t>(*removed);
    if (auto meta = replace_meta(conn, pack.meta); !meta) return meta;
    if (auto set = db::kv_set(conn, "cursor", pack.cursor); !set) {
      return std::unexpected(set.error());
    }
  }
  if (auto set = db::kv_set(conn, "imported_at", pack.created); !set) {
    return std::unexpected(set.error());
  }
  return {};
}

}  // namespace

std::string to_json(const Imported& imported) {
  common::Record json;
  json["created"] = imported.created;
  json["added"] = imported.added;
  json["updated"] = imported.updated;
  json["bodies"] = imported.bodies;
  json["removed"] = imported.removed;
  json["skipped_older"] = imported.skipped_older;
  return common::compact(json);
}

std::expected<Pack, std::string> open_pack(std::string_view bytes) {
  if (bytes.size() < PACK_HEADER_LEN || !bytes.starts_with(PACK_MAGIC)) {
    return std::unexpected(NOT_A_PACK);
  }
  auto key = verifying_key(PACK_PUBLIC_KEY);
  if (!key) return std::unexpected(key.error());
  std::string_view signature = bytes.substr(PACK_MAGIC.size(), 64);
  std::string_view payload = bytes.substr(PACK_HEADER_LEN);
  if (!verify(*key, signature, payload)) {
    return std::unexpected("הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.");
  }

  auto text = gunzip(payload);
  if (!text) return std::unexpected(text.error());
  if (!common::valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  auto pack = read_text<Pack>(*text);
  if (!pack) return std::unexpected("קובץ המאגר לא נקרא: " + pack.error());
  text->clear();
  text->shrink_to_fit();

  if (pack->format != PACK_FORMAT) return std::unexpected(NOT_A_PACK);
  if (pack->version > PACK_VERSION_MAX) {
    return std::unexpected("הקובץ חדש מהתוכנה. עדכן את התוכנה ונסה שוב.");
  }
  return pack;
}

std::expected<Imported, std::string> import(db::Connection& conn, std::string_view bytes,
                                            std::stop_token stop) {
  auto pack = open_pack(bytes);
  if (!pack) return std::unexpected(pack.error());

  // BEGIN IMMEDIATE: a transaction that reads first and writes later would otherwise fail at
  // once, without the busy wait, when another connection commits in between.
  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return std::unexpected(transaction.error());
  Imported imported;
  imported.created = pack->created;
  if (auto merged = merge(conn, *pack, imported, stop); !merged) {
    return std::unexpected(merged.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return imported;
}

}  // namespace pack
