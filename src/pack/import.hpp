// Pack files: checking, unpacking and importing the signed archive files the site publishes.
//
// Layout: the 8-byte magic "VLMRPK01", a 64-byte Ed25519 signature (R then S) of everything after
// it, then a gzip stream whose first member holds the `Pack` document as UTF-8 JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "db/connection.hpp"
#include "json/records.hpp"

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

// The largest pack file that is read; a larger one is refused with PACK_TOO_LARGE.
constexpr uint64_t PACK_FILE_LIMIT = uint64_t{1} << 30;
inline constexpr std::string_view PACK_TOO_LARGE = "קובץ המאגר גדול מדי: יותר מ-1 GiB.";

// The bytes of the pack file at `path`, for `import`, read whole into the process's own memory
// (common::read_file_bytes): what the import verifies and what it reads are then the same bytes,
// whatever another program does to the file meanwhile (a file that changes or shrinks while it
// is read fails the signature check). A file larger than PACK_FILE_LIMIT is refused, a regular
// file before it is read; a pipe or a device is read under the same bound, but no further than
// its first bytes when they already show that it is no pack (the import then says so). With
// `regular_only`, a directory, a pipe or a device is refused instead, as
// common::ReadOptions::regular_only says. Errors are the system's texts,
// "{description} (os error {n})", "not a regular file", "out of memory" or PACK_TOO_LARGE.
// `piece_read`, when given, is called after each piece of the file has been read (a test's hook).
std::expected<common::FileBytes, std::string> read_pack_file(
    const std::filesystem::path& path, bool regular_only = false,
    const std::function<void()>& piece_read = {});

// Checks and unpacks a whole pack file: magic, built-in key, signature, gzip, UTF-8, the `Pack`
// document, its format and version. Touches no database. The error is the text the user sees.
// Holds the whole document; the import does not.
std::expected<json::Pack, std::string> open_pack(std::string_view bytes);

// Imports a whole pack file into the archive in one transaction: catalogue rows and bodies by
// their own time stamps; when the pack's cursor is not older than the stored one, also the
// removal of articles missing from its ids, the topic and abbreviation lists and the cursor.
// `conn` must not be inside a transaction; on any failure the archive is left as it was. After
// the commit, the full-text index is optimised.
//
// The checks run in the order magic, key, signature, gzip, UTF-8, document, format, version,
// database, and the first that fails is reported, but the file is gone through once: the
// signature is checked over `bytes` (see read_pack_file), then the gzip member is inflated piece
// by piece into the reader, and each catalogue row and body is written as soon as it has been
// read. Memory holds the file, one record and one piece of text at a time, with the ids, the
// metadata and the ids of the articles written; never the text or the document whole. Bodies that
// stand before the catalogue in the document are not held until it comes: once the whole
// document has been read (and every catalogue row written), they are read again from `bytes`.
//
// A stop request ends the import at the next batch of IMPORT_STOP_BATCH records with
// IMPORT_STOPPED, the whole import rolled back.
std::expected<Imported, std::string> import(db::Connection& conn, std::string_view bytes,
                                            std::stop_token stop = {});

}  // namespace pack
