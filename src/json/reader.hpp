// Strict JSON into typed records (or into free JSON values), from a text in memory or from a
// byte stream as it arrives, with the reader's own English messages and positions.
//
// Both entry points apply the same rules and give the same record for the same document. Where
// they differ: the stream reader counts a byte it has looked at but not yet taken, so after a
// number, after the key of a duplicate field and at an array or object found where another kind
// is due its column is one greater; and it checks that every string it keeps or compares as a key
// is UTF-8 ("invalid unicode code point"), while the text reader takes its input as UTF-8 text.
//
// Each reading owns its state; readings on different threads are independent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"
#include "common/json.hpp"
#include "json/records.hpp"

namespace json {

// Why a reading failed. Nothing read before the failure is returned.
struct ReadError {
  // source_failed false: the reader's message followed by " at line L column C", e.g.
  //   "missing field `title` at line 1 column 2"; callers of the stream reader put
  //   "Failed to read JSON: " in front of it.
  // source_failed true: the byte source's own error text (e.g. "timed out reading response"),
  //   followed by " at line L column C" only when the failure struck inside the document's value
  //   (not before its first byte nor after its last); callers pass it on without a prefix.
  std::string message;
  bool source_failed = false;

  bool operator==(const ReadError&) const = default;
};

// Reads one document of record type T (Pack, CatalogRow, IndexRow, BodyRow, Ref, Meta,
// Abbreviation, Catalog, Bodies) from `text`, which must be UTF-8 and hold exactly one value of
// T's form with only white space around it. The error is the message with its position.
template <class T>
std::expected<T, std::string> read_text(std::string_view text);

// Reads one document of record type T from `source` until its end (white space may follow the
// value). Holds only the record being built and one buffer of input, whatever the input's size.
template <class T>
std::expected<T, ReadError> read_stream(common::ByteSource& source);

// Reads one Pack document from `source`, the text of a pack file as it is inflated, handing its
// catalogue rows and bodies to `out`'s `take` functions as they are read (a function may end the
// reading). Positions and strings as the text reader's: the source checks the text's UTF-8
// itself. Holds one record and one buffer of input at a time, besides the ids and the metadata.
std::expected<void, ReadError> read_pack(common::ByteSource& source, PackStream& out);
// The same reading of a whole Pack document, every record kept in `out`.
std::expected<void, ReadError> read_pack(common::ByteSource& source, Pack& out);

// Reads any one JSON value under the same syntax rules and messages. Objects come out ordered by
// key in byte order, a repeated key keeping its last value; integers that fit a signed 64-bit
// integer as integers, larger ones up to 2^64-1 as unsigned, every other number as a double.
std::expected<common::Json, std::string> read_json_text(std::string_view text);
std::expected<common::Json, ReadError> read_json_stream(common::ByteSource& source);

}  // namespace json
