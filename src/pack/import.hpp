// Pack files: checking, unpacking and importing the signed archive files the site publishes.
//
// Layout: the 8-byte magic "VLMRPK01", a 64-byte Ed25519 signature (R then S) of everything after
// it, then a gzip stream whose first member holds the `Pack` document as UTF-8 JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "pack/records.hpp"

namespace pack {

constexpr std::string_view PACK_MAGIC = "VLMRPK01";
constexpr size_t PACK_HEADER_LEN = 72;  // magic and signature
constexpr int64_t PACK_VERSION_MAX = 2;
constexpr std::string_view PACK_FORMAT = "velmorin-pack";
constexpr size_t IMPORT_STOP_BATCH = 1000;
inline constexpr std::string_view IMPORT_STOPPED = "the import was stopped";

// The counts of one import.
struct Imported {
  std::string created;         // the pack's `created`
  uint64_t added = 0;          // catalogue rows whose id was not in the archive
  uint64_t updated = 0;        // catalogue rows that rewrote a stored row
  uint64_t bodies = 0;         // bodies written
  uint64_t removed = 0;        // articles deleted because the pack's ids lack them
  uint64_t skipped_older = 0;  // catalogue rows left alone because the stored row is newer

  bool operator==(const Imported&) const = default;
};

// Compact JSON with the keys in declared order.
std::string to_json(const Imported& imported);

// Checks and unpacks a whole pack file: magic, built-in key, signature, gzip, UTF-8, the `Pack`
// document, its format and version. Touches no database. The error is the text the user sees.
std::expected<Pack, std::string> open_pack(std::string_view bytes);

// Imports a whole pack file into the archive in one transaction: catalogue rows and bodies by
// their own time stamps; when the pack's cursor is not older than the stored one, also the
// removal of articles missing from its ids, the topic and abbreviation lists and the cursor.
// `conn` must not be inside a transaction; on any failure the archive is left as it was. A stop
// request ends the import at the next batch of IMPORT_STOP_BATCH rows with IMPORT_STOPPED, the
// whole import rolled back.
std::expected<Imported, std::string> import(db::Connection& conn, std::string_view bytes,
                                            std::stop_token stop = {});

}  // namespace pack
