#include "pack/import.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "db/writers.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "pack/gzip.hpp"
#include "pack/signature.hpp"

// The import's report as JSON, its keys in this order.
template <>
struct json::Declaration<pack::Imported> {
  using I = pack::Imported;
  static constexpr std::string_view name = "Imported";
  static constexpr std::tuple fields = {
      field("created", &I::created), field("added", &I::added),
      field("updated", &I::updated), field("bodies", &I::bodies),
      field("removed", &I::removed), field("skipped_older", &I::skipped_older),
  };
};

namespace pack {
namespace {

constexpr const char* NOT_A_PACK = "זה לא קובץ מאגר.";
constexpr const char* TOO_NEW = "הקובץ חדש מהתוכנה. עדכן את התוכנה ונסה שוב.";

// The writes of one import, made while its document is read: catalogue rows and bodies as they
// arrive, in one transaction begun at the first of them; the rest once the whole document has
// been read and checked. The first database failure ends the writing and rolls it back, but not
// the reading: a fault of the file found later is what the import reports.
//
// A stop request is looked at before every IMPORT_STOP_BATCH records and full-text rows, the first
// included, and once more before the commit; once seen, nothing more is written and the
// transaction rolls back.
class Merge {
 public:
  Merge(db::Connection& conn, std::stop_token stop) : conn_(conn), stop_(std::move(stop)) {}

  // False once a stop request was seen at a batch boundary.
  bool go_on() {
    if (steps_++ % IMPORT_STOP_BATCH == 0 && stop_.stop_requested()) stopped_ = true;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

  // Writes nothing more: the file is refused whatever follows.
  void stop() {
    if (!failed_) failed_ = "";
    transaction_.reset();
  }

  void catalog_row(const json::CatalogRow& row) {
    if (!begin()) return;
    // The full-text row of every article written is built once, after its catalogue row and
    // body (finish).
    auto written = db::upsert_catalog(conn_, row, db::Fts::deferred);
    if (!written) return fail(written.error());
    switch (*written) {
      case db::CatalogWrite::added:
        ++counts_.added;
        break;
      case db::CatalogWrite::updated:
        ++counts_.updated;
        break;
      case db::CatalogWrite::skipped_older:
        ++counts_.skipped_older;
        return;
    }
    written_ids_.push_back(row.id);
  }

  void body_row(const json::BodyRow& row) {
    if (!begin()) return;
    auto written = db::upsert_body(conn_, row, db::Fts::deferred);
    if (!written) return fail(written.error());
    if (!*written) return;
    ++counts_.bodies;
    written_ids_.push_back(row.id);
  }

  // After the whole document was read and checked: the full-text rows of the articles written,
  // then, when the pack is not older than the archive, the removals, the metadata and the
  // cursor; `imported_at`; the commit.
  std::expected<Imported, std::string> finish(const json::PackStream& pack) {
    if (!begin()) return std::unexpected(*failed_);
    // A cursor that cannot be read fails the import: taken for none, an old pack would count as
    // newer and delete the articles its ids lack.
    auto cursor = db::kv_get(conn_, db::KV_CURSOR);
    if (!cursor) return std::unexpected(cursor.error());
    // An equal cursor counts as newer.
    bool newer = !*cursor || pack.cursor >= **cursor;

    std::sort(written_ids_.begin(), written_ids_.end());
    written_ids_.erase(std::unique(written_ids_.begin(), written_ids_.end()), written_ids_.end());
    for (int64_t id : written_ids_) {
      if (!go_on()) return std::unexpected(std::string(IMPORT_STOPPED));
      if (auto refreshed = db::refresh_fts(conn_, id); !refreshed) {
        return std::unexpected(refreshed.error());
      }
    }
    if (newer) {
      auto removed = db::remove_missing(conn_, pack.ids);
      if (!removed) return std::unexpected(removed.error());
      counts_.removed = static_cast<uint64_t>(*removed);
      if (auto meta = db::replace_meta(conn_, pack.meta); !meta)
        return std::unexpected(meta.error());
      if (auto set = db::kv_set(conn_, db::KV_CURSOR, pack.cursor); !set) {
        return std::unexpected(set.error());
      }
    }
    if (auto set = db::kv_set(conn_, db::KV_IMPORTED_AT, pack.created); !set) {
      return std::unexpected(set.error());
    }
    if (stop_.stop_requested()) {
      stopped_ = true;
      return std::unexpected(std::string(IMPORT_STOPPED));
    }
    if (auto committed = transaction_->commit(); !committed) {
      return std::unexpected(committed.error());
    }
    counts_.created = pack.created;
    return counts_;
  }

 private:
  // The transaction, begun at the first write. BEGIN IMMEDIATE: a transaction that reads first
  // and writes later would otherwise fail at once, without the busy wait, when another
  // connection commits in between.
  bool begin() {
    if (failed_) return false;
    if (transaction_) return true;
    auto begun = db::Transaction::begin(conn_);
    if (!begun) {
      failed_ = begun.error();
      return false;
    }
    transaction_.emplace(std::move(*begun));
    return true;
  }

  void fail(std::string text) {
    failed_ = std::move(text);
    transaction_.reset();  // rolls back
  }

  db::Connection& conn_;
  std::stop_token stop_;
  size_t steps_ = 0;
  bool stopped_ = false;
  std::optional<db::Transaction> transaction_;
  std::optional<std::string> failed_;
  Imported counts_;
  std::vector<int64_t> written_ids_;
};

// How the import writes one kind of record of a pack: the list of the document that holds them,
// the writer of one record, and whether a record is written only once the whole catalogue has
// been (a body is written over its article's catalogue row, which may stand later in the
// catalogue).
template <class T>
struct RecordKind {
  json::Each<T> json::PackStream::*list;
  void (Merge::*write)(const T& row);
  bool after_catalog;
};

// Every kind of record a pack holds, which both readings of the document (the first, and the
// second for the records that stood before the catalogue) set up from here. A new kind is a new
// row; a list of json::PackStream left without one fails every import that reads it.
constexpr std::tuple RECORD_KINDS = {
    RecordKind<json::CatalogRow>{&json::PackStream::catalog, &Merge::catalog_row, false},
    RecordKind<json::BodyRow>{&json::PackStream::bodies, &Merge::body_row, true},
};
constexpr size_t RECORD_KIND_COUNT = std::tuple_size_v<decltype(RECORD_KINDS)>;

// Calls `visit(kind, index)` for every row of RECORD_KINDS, in order.
template <class Visit>
void for_each_kind(Visit&& visit) {
  [&]<size_t... K>(std::index_sequence<K...>) { (visit(std::get<K>(RECORD_KINDS), K), ...); }
  (std::make_index_sequence<RECORD_KIND_COUNT>{});
}

// The checks that come before the pack's text is read: the magic, the built-in key, and the
// signature over the whole payload. Gives the payload, a view into `bytes`.
std::expected<std::string_view, std::string> verified_payload(std::string_view bytes) {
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
  return payload;
}

// Reads the document of a verified payload into `pack` (a PackStream's `take` functions receive
// the records), and checks its format and version. The text is inflated as it is read and never
// held whole, yet the first fault is the one a check of the whole text in this order would find:
// the gzip member, its UTF-8, the document, the format, the version.
template <class Document>
std::expected<void, std::string> read_document(std::string_view payload, Document& pack) {
  GzipText text(payload);
  auto read = json::read_pack(text, pack);
  if (!read) {
    if (read.error().source_failed) return std::unexpected(*text.fault());
    if (auto fault = text.drain()) return std::unexpected(*fault);
    return std::unexpected("קובץ המאגר לא נקרא: " + common::isolated(read.error().message));
  }
  if (pack.format != PACK_FORMAT) return std::unexpected(NOT_A_PACK);
  if (pack.version > PACK_VERSION_MAX) return std::unexpected(TOO_NEW);
  return {};
}

}  // namespace

std::string to_json(const Imported& imported) { return common::compact(json::to_record(imported)); }

std::expected<common::FileBytes, std::string> read_pack_file(
    const std::filesystem::path& path, bool regular_only, const std::function<void()>& piece_read) {
  return common::read_file_bytes(
      path, {.regular_only = regular_only,
             .limit = PACK_FILE_LIMIT,
             .too_large = std::string(PACK_TOO_LARGE),
             .enough = [&](std::string_view head) {
               if (piece_read) piece_read();
               return !PACK_MAGIC.starts_with(head.substr(0, PACK_MAGIC.size()));
             }});
}

std::expected<json::Pack, std::string> open_pack(std::string_view bytes) {
  auto payload = verified_payload(bytes);
  if (!payload) return std::unexpected(payload.error());
  json::Pack whole;
  if (auto read = read_document(*payload, whole); !read) return std::unexpected(read.error());
  return whole;
}

std::expected<Imported, std::string> import(db::Connection& conn, std::string_view bytes,
                                            std::stop_token stop) {
  auto payload = verified_payload(bytes);
  if (!payload) return std::unexpected(payload.error());

  // Records are written as they are read, one at a time; a format or version already read and
  // refused stops the writing (the reading goes on: a fault of the text comes first). Records
  // that must follow the catalogue but stand before it in the document are passed over now and
  // written after it, as the document's order of fields would have them: once the whole document
  // has been read and checked, they are read again from the same verified bytes, so none of them
  // is held meanwhile.
  Merge merge(conn, std::move(stop));
  json::PackStream pack;
  auto refused = [&] {
    return (!pack.format.empty() && pack.format != PACK_FORMAT) || pack.version > PACK_VERSION_MAX;
  };
  std::array<bool, RECORD_KIND_COUNT> early{};
  for_each_kind([&]<class T>(const RecordKind<T>& kind, size_t k) {
    (pack.*kind.list).take = [&, kind, k](T&& row) {
      if (!merge.go_on()) return false;  // ends the reading
      if (refused()) merge.stop();
      if (kind.after_catalog && !pack.catalog.done) {
        early[k] = true;
      } else {
        (merge.*kind.write)(row);
      }
      return true;
    };
  });
  auto read = read_document(*payload, pack);
  if (merge.stopped()) return std::unexpected(std::string(IMPORT_STOPPED));
  if (!read) return std::unexpected(read.error());
  if (std::ranges::any_of(early, std::identity{})) {
    json::PackStream again;
    for_each_kind([&]<class T>(const RecordKind<T>& kind, size_t k) {
      (again.*kind.list).take = [&, kind, stood_early = early[k]](T&& row) {
        if (!stood_early) return true;  // written in the first reading
        if (!merge.go_on()) return false;
        (merge.*kind.write)(row);
        return true;
      };
    });
    auto reread = read_document(*payload, again);
    if (merge.stopped()) return std::unexpected(std::string(IMPORT_STOPPED));
    if (!reread) return std::unexpected(reread.error());  // the same bytes: it cannot fail
  }
  auto imported = merge.finish(pack);
  if (!imported) return imported;

  // The import rewrote part of the full-text index in many small segments: merged into one, the
  // archive search reads fewer. A damaged index is found here and built anew, so an import mends
  // it (the text of a search that met it says so). Its failure changes nothing that was imported.
  (void)db::optimize_fts(conn);
  return imported;
}

}  // namespace pack
