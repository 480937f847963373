// The cases of the reader's tests: each input runs through the text reader and the stream reader
// (fed a byte at a time and in one piece), and both must give the expected record or failure.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/chunk_source.hpp"
#include "json/reader.hpp"

namespace reader_cases {

using namespace std::string_literals;
using json::Abbreviation;
using json::Bodies;
using json::BodyRow;
using json::Catalog;
using json::CatalogRow;
using json::IndexRow;
using json::Meta;
using json::Ref;

// Reads `input` as T through the stream reader fed in chunks of `chunk` bytes (1 byte crosses a
// buffer boundary at every byte).
template <class T>
std::expected<T, std::string> read_stream(std::string_view input, size_t chunk) {
  test::ChunkSource source{std::string(input), chunk};
  auto got = json::read_stream<T>(source);
  if (got) return *got;
  EXPECT_FALSE(got.error().source_failed) << got.error().message;
  return std::unexpected(got.error().message);
}

// Runs `input` through the text reader and the stream reader and returns what went wrong, or the
// empty text when every reading matched the expectation.
using Check = std::function<std::string(std::string_view input)>;

// What is wrong with `reader`'s result `got`, or the empty text when it is `want`.
template <class T>
std::string compare(const std::string& reader, const std::expected<T, std::string>& got,
                    const std::expected<T, std::string>& want) {
  if (got == want) return {};
  if (!got) return reader + " failed: " + got.error();
  if (!want) return reader + " read a record, want: " + want.error();
  return reader + " read another record";
}

// Reads as T with both readers (the stream reader in both chunk sizes); each must give `want`, the
// stream reader `stream_message` instead when given. Without `text_reader`, the stream reader only.
template <class T>
Check reads(std::expected<T, std::string> want, std::string stream_message = {},
            bool text_reader = true) {
  return [=](std::string_view input) {
    std::string problems;
    if (text_reader) problems += compare("text", json::read_text<T>(input), want);
    auto stream_want = want;
    if (!stream_message.empty()) stream_want = std::unexpected(stream_message);
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      problems +=
          compare("stream/" + std::to_string(chunk), read_stream<T>(input, chunk), stream_want);
    }
    return problems;
  };
}

// Reads as T; both readers give `want`.
template <class T>
Check gives(T want) {
  return reads<T>(std::move(want));
}

// Both readers fail with `message`, or the stream reader with `stream_message` when given.
template <class T>
Check fails(std::string message, std::string stream_message = {}) {
  return reads<T>(std::unexpected(std::move(message)), std::move(stream_message));
}

// Only the stream reader, whose input may be any bytes, fails with `message`.
template <class T>
Check stream_fails(std::string message) {
  return reads<T>(std::unexpected(message), message, false);
}

// One input and what reading it must give.
struct Case {
  std::string input;
  Check check;
};

// Runs every case, each failure naming its input.
inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.check(c.input), "") << c.input;
}

// An integer field holding `value`: `is_main` of a Ref, whose value starts at column 30.
inline std::string is_main(std::string_view value) {
  return R"({"source_text":"s","is_main":)" + std::string(value) + "}";
}

// The Ref that is_main() reads, with `key` as its `ref`.
inline Ref ref(int64_t is_main, std::optional<std::string> key = std::nullopt) {
  return Ref{std::move(key), "s", is_main};
}

// A catalogue row with its required fields alone.
inline const std::string CATALOG_REQUIRED =
    R"({"id":7,"title":"t","type":"shiur","topics":[],"version":2,"updated_at":"u",)"
    R"("views":-1,"size":9,"index":{"title":"it","body":"ib"}})";

// `value` changed by `change`.
template <class T, class F>
T with(T value, F change) {
  change(value);
  return value;
}

// The catalogue row that CATALOG_REQUIRED reads.
inline CatalogRow catalog_required() {
  return with(CatalogRow{}, [](CatalogRow& r) {
    r.id = 7;
    r.title = "t";
    r.type = "shiur";
    r.version = 2;
    r.updated_at = "u";
    r.views = -1;
    r.size = 9;
    r.index = {"it", "ib"};
  });
}

// A body of article 3 with `refs` and `body_text`.
inline BodyRow body_row(std::vector<Ref> refs, std::string body_text = "") {
  return with(BodyRow{}, [&](BodyRow& r) {
    r.id = 3;
    r.updated_at = "u";
    r.body_html = "h";
    r.body_text = body_text;
    r.refs = std::move(refs);
    r.index_body = "i";
  });
}

}  // namespace reader_cases
