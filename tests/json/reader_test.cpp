#include "json/reader.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <functional>
#include <string>

#include "json/chunk_source.hpp"

namespace {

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

template <class T>
std::string compare(const std::string& reader, const std::expected<T, std::string>& got,
                    const std::expected<T, std::string>& want) {
  if (got == want) return {};
  if (!got) return reader + " failed: " + got.error();
  if (!want) return reader + " read a record, want: " + want.error();
  return reader + " read another record";
}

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

struct Case {
  std::string input;
  Check check;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.check(c.input), "") << c.input;
}

// An integer field holding `value`: `is_main` of a Ref, whose value starts at column 30.
std::string is_main(std::string_view value) {
  return R"({"source_text":"s","is_main":)" + std::string(value) + "}";
}

Ref ref(int64_t is_main, std::optional<std::string> key = std::nullopt) {
  return Ref{std::move(key), "s", is_main};
}

const std::string CATALOG_REQUIRED =
    R"({"id":7,"title":"t","type":"shiur","topics":[],"version":2,"updated_at":"u",)"
    R"("views":-1,"size":9,"index":{"title":"it","body":"ib"}})";

// `value` changed by `change`.
template <class T, class F>
T with(T value, F change) {
  change(value);
  return value;
}

CatalogRow catalog_required() {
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

BodyRow body_row(std::vector<Ref> refs, std::string body_text = "") {
  return with(BodyRow{}, [&](BodyRow& r) {
    r.id = 3;
    r.updated_at = "u";
    r.body_html = "h";
    r.body_text = body_text;
    r.refs = std::move(refs);
    r.index_body = "i";
  });
}

TEST(Reader, KeysValuesAndShapes) {
  CatalogRow full = with(catalog_required(), [](CatalogRow& r) {
    r.author = "";
    r.daf_sort = 12;
    r.topics = {"שבת", "a\"b"};
    r.index = {"t", "b"};
  });

  run({
      // Object form: required, optional, defaulted, repeated and undeclared keys.
      {"{}", fails<IndexRow>("missing field `title` at line 1 column 2")},
      {R"({"title":"a"})", fails<IndexRow>("missing field `body` at line 1 column 13")},
      {R"({"title":"a","title":"b","body":"c"})",
       fails<IndexRow>("duplicate field `title` at line 1 column 20",
                       "duplicate field `title` at line 1 column 21")},
      {R"({"ref":null,"ref":"x","source_text":"s","is_main":1})",
       fails<Ref>("duplicate field `ref` at line 1 column 17",
                  "duplicate field `ref` at line 1 column 18")},
      {R"({"body":"b","x":[1,{"y":null}],"title":"a","x":7})", gives(IndexRow{"a", "b"})},
      {R"({"t\u0069tle":"a","body":"b"})", gives(IndexRow{"a", "b"})},
      {"{\n  \"title\" : \"a\",\r\n\t\"body\":\"b\"  }\n\n", gives(IndexRow{"a", "b"})},
      {"{}", fails<CatalogRow>("missing field `id` at line 1 column 2")},
      {R"({"id":1,"title":"t","type":"x"})",
       fails<CatalogRow>("missing field `topics` at line 1 column 31")},
      {CATALOG_REQUIRED, gives(catalog_required())},
      {R"({"author":null,"institution":null,"daf_sort":null,)" + CATALOG_REQUIRED.substr(1),
       gives(catalog_required())},
      {R"({"Type":"x","status":"draft","body_html":"<p>",)" + CATALOG_REQUIRED.substr(1),
       gives(catalog_required())},
      {R"({"Type":"x","id":7,"title":"t"})",
       fails<CatalogRow>("missing field `type` at line 1 column 31")},
      {R"({"type":"a","type":"a"})",
       fails<CatalogRow>("duplicate field `type` at line 1 column 18",
                         "duplicate field `type` at line 1 column 19")},
      {R"({"topics":null,"id":1})",
       fails<CatalogRow>("invalid type: null, expected a sequence at line 1 column 14")},
      {R"({"index":{"title":"t"}})", fails<CatalogRow>("missing field `body` at line 1 column 22")},
      {R"({"index":null})",
       fails<CatalogRow>("invalid type: null, expected struct IndexRow at line 1 column 13")},
      {R"({"id":7,"title":"t","type":"shiur","author":"","institution":null,"main_source":null,)"
       R"("main_ref":null,"masechta":null,"daf_sort":12,"topics":["שבת","a\"b"],"summary":null,)"
       R"("version":2,"responds_to":null,"date_hebrew":null,"published_at":null,)"
       R"("updated_at":"u","views":-1,"size":9,"index":["t","b"]})",
       gives(full)},
      {R"([7,"t","shiur","",null,null,null,null,12,["שבת","a\"b"],null,2,null,null,null,"u",-1,)"
       R"(9,{"body":"b","title":"t"}])",
       gives(full)},
      {R"([7,"t","shiur",null,null,null,null,null,null,[],null,2,null,null,null,"u",-1,9])",
       fails<CatalogRow>(
           "invalid length 18, expected struct CatalogRow with 19 elements at line 1 column 79")},
      {R"({"id":3,"updated_at":"u","body_html":"h","refs":[],"index_body":"i","title":"x"})",
       gives(body_row({}))},

      // Array form.
      {R"(["a","b"])", gives(IndexRow{"a", "b"})},
      {R"(["a"])",
       fails<IndexRow>(
           "invalid length 1, expected struct IndexRow with 2 elements at line 1 column 5")},
      {R"(["a","b","c"])", fails<IndexRow>("trailing characters at line 1 column 10")},
      {R"(["a","b",])", fails<IndexRow>("trailing comma at line 1 column 10")},
      {R"(["a","b")", fails<IndexRow>("EOF while parsing a list at line 1 column 8")},
      {R"(["a","b",)", fails<IndexRow>("trailing characters at line 1 column 9")},
      {R"([null,"s",1])", gives(ref(1))},
      {R"([null,"s"])",
       fails<Ref>("invalid length 2, expected struct Ref with 3 elements at line 1 column 10")},
      {R"([3,"u","h"])",
       fails<BodyRow>(
           "invalid length 4, expected struct BodyRow with 6 elements at line 1 column 11")},
      {R"([3,"u","h","t"])",
       fails<BodyRow>(
           "invalid length 4, expected struct BodyRow with 6 elements at line 1 column 15")},
      {R"([3,"u","h","t",[]])",
       fails<BodyRow>(
           "invalid length 5, expected struct BodyRow with 6 elements at line 1 column 18")},
      {R"([3,"u","h","plain",[[null,"s",1],{"ref":"Berakhot 2a","source_text":"s","is_main":0},)"
       R"(["Berakhot 2a","s",0]],"i"])",
       gives(body_row({ref(1), ref(0, "Berakhot 2a"), ref(0, "Berakhot 2a")}, "plain"))},
      {"[]",
       fails<Bodies>("invalid length 0, expected struct Bodies with 1 element at line 1 column 2")},
      {R"(["a"])",
       fails<Abbreviation>(
           "invalid length 1, expected struct Abbreviation with 3 elements at line 1 column 5")},

      // Kinds of field.
      {R"({"title":null,"body":"b"})",
       fails<IndexRow>("invalid type: null, expected a string at line 1 column 13")},
      {R"({"title":true,"body":"b"})",
       fails<IndexRow>("invalid type: boolean `true`, expected a string at line 1 column 13")},
      {R"({"title":1.5,"body":"b"})",
       fails<IndexRow>(
           "invalid type: floating point `1.5`, expected a string at line 1 column 12",
           "invalid type: floating point `1.5`, expected a string at line 1 column 13")},
      {R"({"title":["a"],"body":"b"})",
       fails<IndexRow>("invalid type: sequence, expected a string at line 1 column 9",
                       "invalid type: sequence, expected a string at line 1 column 10")},
      {R"({"title":{},"body":"b"})",
       fails<IndexRow>("invalid type: map, expected a string at line 1 column 9",
                       "invalid type: map, expected a string at line 1 column 10")},
      {"null", fails<IndexRow>("invalid type: null, expected struct IndexRow at line 1 column 4")},
      {R"("x")",
       fails<IndexRow>("invalid type: string \"x\", expected struct IndexRow at line 1 column 3")},
      {"[1]", fails<IndexRow>("invalid type: integer `1`, expected a string at line 1 column 2",
                              "invalid type: integer `1`, expected a string at line 1 column 3")},
      // The stream reader has counted the line feed it looked at after the number.
      {"{\n  \"title\": 1\n}",
       fails<IndexRow>("invalid type: integer `1`, expected a string at line 2 column 12",
                       "invalid type: integer `1`, expected a string at line 3 column 0")},
      {R"({"title":"שלום","body":5})",
       fails<IndexRow>("invalid type: integer `5`, expected a string at line 1 column 28",
                       "invalid type: integer `5`, expected a string at line 1 column 29")},
      {R"({"rows":{}})",
       fails<Bodies>("invalid type: map, expected a sequence at line 1 column 8",
                     "invalid type: map, expected a sequence at line 1 column 9")},
      {R"({"topics":[],"abbreviations":[]})", gives(Meta{})},
      {R"({"topics":["a","a"],"abbreviations":[["x","y","z"],{"kind":"k","abbr":"a","expansion":"e"}],"v":2})",
       gives(Meta{{"a", "a"}, {{"x", "y", "z"}, {"a", "e", "k"}}})},
      {"{}", fails<Meta>("missing field `topics` at line 1 column 2")},
      {R"({"topics":[]})", fails<Meta>("missing field `abbreviations` at line 1 column 13")},
      {R"({"topics":[1],"abbreviations":[]})",
       fails<Meta>("invalid type: integer `1`, expected a string at line 1 column 12",
                   "invalid type: integer `1`, expected a string at line 1 column 13")},
      {R"({"topics":[],"abbreviations":[{"abbr":"a","expansion":"e"}]})",
       fails<Meta>("missing field `kind` at line 1 column 58")},
      {R"({"id":1,"updated_at":"u","body_html":"h","body_text":null,"refs":[],"index_body":"i"})",
       fails<BodyRow>("invalid type: null, expected a string at line 1 column 57")},
      {R"({"id":1,"updated_at":"u","body_html":"h","refs":[]})",
       fails<BodyRow>("missing field `index_body` at line 1 column 51")},
      {R"({"id":1,"updated_at":"u","body_html":"h","refs":[{"source_text":"s","is_main":true}],"index_body":"i"})",
       fails<BodyRow>("invalid type: boolean `true`, expected i64 at line 1 column 82")},
      {R"({"version":2,"cursor":"c","rows":[],"ids":[1,-2]})", gives(Catalog{2, "c", {}, {1, -2}})},
      {R"({"format":"velmorin-pack","version":1,"created":"c","cursor":"k","ids":[],"catalog":[],"bodies":[]})",
       fails<json::Pack>("missing field `meta` at line 1 column 99")},
  });
}

// A found string is shown character by character: letters of every script and emoji stand as
// they are, whatever their UTF-8 bytes (alef is D7 90, pi is CF 80); only the quote, the backslash
// and the control characters, C1 included, are escaped.
TEST(Reader, FoundStringsKeepTheirCharacters) {
  struct Found {
    std::string value;  // the JSON string in the input
    std::string shown;  // how the message shows it
  };
  const Found cases[] = {
      {R"("אבגדהוזחטיךכלםמןנסעףפץצקרשת")", R"("אבגדהוזחטיךכלםמןנסעףפץצקרשת")"},
      {R"("π ℵ ∑ ߀")", R"("π ℵ ∑ ߀")"},
      {R"("😀 \ud83d\ude00 \u05d0")", R"("😀 😀 א")"},
      {R"("\u0080\u0085\u009f\u007f\u00a0")", "\"\\u{80}\\u{85}\\u{9f}\\u{7f}\u00a0\""},
      {"\"\xc2\x80\xc2\x9f \xd7\x90\xc2\xa0\"", "\"\\u{80}\\u{9f} \xd7\x90\xc2\xa0\""},
      {R"("\u001b\t\"\\")", R"("\u{1b}\t\"\\")"},
  };
  std::vector<Case> checks;
  for (const auto& c : cases) {
    std::string column = std::to_string(29 + c.value.size());
    checks.push_back({is_main(c.value), fails<Ref>("invalid type: string " + c.shown +
                                                   ", expected i64 at line 1 column " + column)});
  }
  run(checks);
}

TEST(Reader, Integers) {
  std::string zeros(300, '0');
  run({
      {is_main("5"), gives(ref(5))},
      {is_main("-9223372036854775808"), gives(ref(INT64_MIN))},
      {is_main("9223372036854775807"), gives(ref(INT64_MAX))},
      {is_main("-0"),
       fails<Ref>("invalid type: floating point `-0.0`, expected i64 at line 1 column 31",
                  "invalid type: floating point `-0.0`, expected i64 at line 1 column 32")},
      {is_main(R"("5")"),
       fails<Ref>("invalid type: string \"5\", expected i64 at line 1 column 32")},
      {is_main(R"("a\"b\n\u0001ש")"),
       fails<Ref>("invalid type: string \"a\\\"b\\n\\u{1}ש\", expected i64 at line 1 column 45")},
      {is_main("1.0"),
       fails<Ref>("invalid type: floating point `1.0`, expected i64 at line 1 column 32",
                  "invalid type: floating point `1.0`, expected i64 at line 1 column 33")},
      {is_main("1e3"),
       fails<Ref>("invalid type: floating point `1000.0`, expected i64 at line 1 column 32",
                  "invalid type: floating point `1000.0`, expected i64 at line 1 column 33")},
      {is_main("2.5E-7"),
       fails<Ref>("invalid type: floating point `0.00000025`, expected i64 at line 1 column 35",
                  "invalid type: floating point `0.00000025`, expected i64 at line 1 column 36")},
      {is_main("true"),
       fails<Ref>("invalid type: boolean `true`, expected i64 at line 1 column 33")},
      {is_main("null"), fails<Ref>("invalid type: null, expected i64 at line 1 column 33")},
      {is_main("[1]"), fails<Ref>("invalid type: sequence, expected i64 at line 1 column 29",
                                  "invalid type: sequence, expected i64 at line 1 column 30")},
      {is_main("9223372036854775808"),
       fails<Ref>(
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49")},
      {is_main("18446744073709551615"),
       fails<Ref>(
           "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 49",
           "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 50")},
      {is_main("18446744073709551616"),
       fails<Ref>("invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 "
                  "column 49",
                  "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 "
                  "column 50")},
      {is_main("-9223372036854775809"),
       fails<Ref>("invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
                  "column 49",
                  "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
                  "column 50")},
      {is_main("1e300"),
       fails<Ref>(
           "invalid type: floating point `1" + zeros + ".0`, expected i64 at line 1 column 34",
           "invalid type: floating point `1" + zeros + ".0`, expected i64 at line 1 column 35")},
      {is_main("1e400"), fails<Ref>("number out of range at line 1 column 34",
                                    "number out of range at line 1 column 35")},
      {is_main("-1e-400"),
       fails<Ref>("invalid type: floating point `-0.0`, expected i64 at line 1 column 36",
                  "invalid type: floating point `-0.0`, expected i64 at line 1 column 37")},
      {is_main("1e99999999999"), fails<Ref>("number out of range at line 1 column 41")},
      {is_main("01"), fails<Ref>("invalid number at line 1 column 31")},
      {is_main("-"), fails<Ref>("invalid number at line 1 column 31")},
      {is_main("1."), fails<Ref>("invalid number at line 1 column 32")},
      {is_main("1e"), fails<Ref>("invalid number at line 1 column 32")},
      {is_main("1.5e+x"), fails<Ref>("invalid number at line 1 column 35")},
      {is_main("+1"), fails<Ref>("expected value at line 1 column 30")},
      {R"({"source_text":"s","is_main":1.)",
       fails<Ref>("EOF while parsing a value at line 1 column 31")},
      {R"({"source_text":"s","is_main":-)",
       fails<Ref>("EOF while parsing a value at line 1 column 30")},
  });
}

TEST(Reader, Syntax) {
  run({
      {"", fails<IndexRow>("EOF while parsing a value at line 1 column 0")},
      {" \n\t", fails<IndexRow>("EOF while parsing a value at line 2 column 1")},
      {"{", fails<IndexRow>("EOF while parsing an object at line 1 column 1")},
      {R"({"title")", fails<IndexRow>("EOF while parsing an object at line 1 column 8")},
      {R"({"title":"a")", fails<IndexRow>("EOF while parsing an object at line 1 column 12")},
      {R"({"title":"a",)", fails<IndexRow>("EOF while parsing a value at line 1 column 13")},
      {R"({"title":)", fails<IndexRow>("EOF while parsing a value at line 1 column 9")},
      {R"(["a")", fails<IndexRow>("EOF while parsing a list at line 1 column 4")},
      {R"(["a",)", fails<IndexRow>("EOF while parsing a value at line 1 column 5")},
      {R"({"title":"ab)", fails<IndexRow>("EOF while parsing a string at line 1 column 12")},
      {R"({"title":"a\u12)", fails<IndexRow>("EOF while parsing a string at line 1 column 15")},
      {R"({"title" "a"})", fails<IndexRow>("expected `:` at line 1 column 10")},
      {R"({"title":"a" "body":"b"})", fails<IndexRow>("expected `,` or `}` at line 1 column 14")},
      {R"(["a" "b"])", fails<IndexRow>("expected `,` or `]` at line 1 column 6")},
      {R"({"topics":["a" "b"]})", fails<Meta>("expected `,` or `]` at line 1 column 16")},
      {"{1:2}", fails<IndexRow>("key must be a string at line 1 column 2")},
      {R"({"title":"a",})", fails<IndexRow>("trailing comma at line 1 column 14")},
      {R"({"topics":["a",]})", fails<Meta>("trailing comma at line 1 column 16")},
      {"nul", fails<IndexRow>("EOF while parsing a value at line 1 column 3")},
      {"nulL", fails<IndexRow>("expected ident at line 1 column 4")},
      {R"({"title":tru})", fails<IndexRow>("expected ident at line 1 column 13")},
      {"x", fails<IndexRow>("expected value at line 1 column 1")},
      {R"({"title":'a'})", fails<IndexRow>("expected value at line 1 column 10")},
      {R"({"title":"a\qb","body":"b"})", fails<IndexRow>("invalid escape at line 1 column 13")},
      {R"({"title":"\u12G4","body":"b"})", fails<IndexRow>("invalid escape at line 1 column 15")},
      {R"({"title":"\udc00","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 16")},
      {R"({"title":"\ud800\u0041","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 22")},
      {R"({"title":"\ud800x","body":"b"})",
       fails<IndexRow>("unexpected end of hex escape at line 1 column 17")},
      // The escape after a leading surrogate must be a trailing one, DC00 to DFFF, nothing else.
      {R"({"title":"\udbff\udbff","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 22")},
      {R"({"title":"\ud800\udbff","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 22")},
      {R"({"title":"\ud800\ue000","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 22")},
      {R"({"title":"\ud800\u0000","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 22")},
      {R"({"title":"\udfff","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 16")},
      {R"({"title":"\ud800\n","body":"b"})",
       fails<IndexRow>("unexpected end of hex escape at line 1 column 18")},
      {R"({"t\ud800\u0041tle":"a","body":"b"})",
       fails<IndexRow>("lone leading surrogate in hex escape at line 1 column 15")},
      {R"({"title":"\ud800\udc00\udbff\udfff","body":"b"})",
       gives(IndexRow{"\U00010000\U0010FFFF", "b"})},
      // A \u escape whose four digits would run past the end of the input is cut short by it in
      // the text reader; the stream reader, which reads a byte at a time, stops at the first byte
      // that is no hexadecimal digit, where the input has not ended.
      {R"(["\ud800\u"])", fails<IndexRow>("EOF while parsing a string at line 1 column 12",
                                          "invalid escape at line 1 column 11")},
      {R"(["\ud800\u1"])", fails<IndexRow>("EOF while parsing a string at line 1 column 13",
                                           "invalid escape at line 1 column 12")},
      {R"(["\uZ"])", fails<IndexRow>("EOF while parsing a string at line 1 column 7",
                                     "invalid escape at line 1 column 5")},
      {R"(["\ud800\u12"])", fails<IndexRow>("invalid escape at line 1 column 13")},
      {R"(["\u1"])", fails<IndexRow>("EOF while parsing a string at line 1 column 7",
                                     "invalid escape at line 1 column 6")},
      {R"({"x":"\u1"})", fails<IndexRow>("EOF while parsing a string at line 1 column 11",
                                         "invalid escape at line 1 column 10")},
      {R"({"x":"\u1x"}  )", fails<IndexRow>("invalid escape at line 1 column 10")},
      {"{\"title\":\"a\tb\",\"body\":\"b\"}",
       fails<IndexRow>("control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                       "column 12")},
      {R"({"title":"a","body":"b"} x)", fails<IndexRow>("trailing characters at line 1 column 26")},
      {R"({"title":"a","body":"b"}{})", fails<IndexRow>("trailing characters at line 1 column 25")},
      {R"({"title":"שלום \ud83d\ude00 \u0000 \/\b\f\n\r\t","body":""})",
       gives(IndexRow{"שלום 😀 \0 /\b\f\n\r\t"s, ""})},

      // Undeclared keys: any value of correct syntax, strings unchecked beyond their escapes.
      {R"({"x":"\ud800 \udc00","title":"a","body":"b"})", gives(IndexRow{"a", "b"})},
      {"{\"x\":\"\xff\",\"title\":\"a\",\"body\":\"b\"}", gives(IndexRow{"a", "b"})},
      {R"({"x":[1e400,-0,{"":[]},{}],"title":"a","body":"b"})", gives(IndexRow{"a", "b"})},
      {R"({"x":[1,],"title":"a","body":"b"})",
       fails<IndexRow>("trailing comma at line 1 column 9")},
      {R"({"x":{"a":1,}})", fails<IndexRow>("trailing comma at line 1 column 13")},
      {R"({"x":{"a" 1}})", fails<IndexRow>("expected `:` at line 1 column 11")},
      {R"({"x":{"a":1 "b":2}})", fails<IndexRow>("expected `,` or `}` at line 1 column 13")},
      {R"({"x":{1:2}})", fails<IndexRow>("key must be a string at line 1 column 7")},
      {R"({"x":[1 2]})", fails<IndexRow>("expected `,` or `]` at line 1 column 9")},
      {R"({"x":01})", fails<IndexRow>("invalid number at line 1 column 7")},
      {R"({"x":tx})", fails<IndexRow>("expected ident at line 1 column 7")},
      {R"({"x":"\x"})", fails<IndexRow>("invalid escape at line 1 column 8")},
      {R"({"x":[)", fails<IndexRow>("EOF while parsing a list at line 1 column 6")},
      {R"({"x":{)", fails<IndexRow>("EOF while parsing an object at line 1 column 6")},
      {R"({"x":[1,)", fails<IndexRow>("EOF while parsing a value at line 1 column 8")},
      {R"({"x":")", fails<IndexRow>("EOF while parsing a string at line 1 column 6")},

      // Only the stream reader's input can hold bytes that are not UTF-8.
      {"{\"title\":\"\xff\",\"body\":\"b\"}",
       stream_fails<IndexRow>("invalid unicode code point at line 1 column 12")},
      {"{\"ti\xe2\x82tle\":1}",
       stream_fails<IndexRow>("invalid unicode code point at line 1 column 10")},
  });
}

// Runs `body` on a thread with a stack of `stack_size` bytes.
void on_small_stack(size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  auto run_body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run_body, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Reader, Nesting) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Skipped values have no nesting limit and no recursion: 100,000 levels on a small stack.
  std::string deep = R"({"x":)" + nested(100000) + R"(,"title":"a","body":"b"})";
  on_small_stack(256 * 1024, [&] { EXPECT_EQ(gives(IndexRow{"a", "b"})(deep), ""); });

  // Values that are read count every open array and object: 127 at once, not 128.
  EXPECT_TRUE(json::read_json_text(nested(127)));
  EXPECT_EQ(json::read_json_text(nested(128)).error(),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_EQ(json::read_json_text(objects).error(), "recursion limit exceeded at line 1 column 636");
  test::ChunkSource source(nested(100000), 7);
  EXPECT_EQ(json::read_json_stream(source).error().message,
            "recursion limit exceeded at line 1 column 128");
}

TEST(Reader, AnyJson) {
  struct AnyCase {
    std::string input;
    std::string want;  // compact JSON of the value, or the message
  };
  const AnyCase cases[] = {
      {R"({"b":1,"a":[true,false,null],"ש":"\u05e9","a":{"z":-1,"y":1.5}})",
       R"({"a":{"y":1.5,"z":-1},"b":1,"ש":"ש"})"},
      {"  null  ", "null"},
      {R"("x")", R"("x")"},
      {"[9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616]",
       "[9223372036854775807,9223372036854775808,18446744073709551615,1.8446744073709552e+19]"},
      {"[-9223372036854775808,-9223372036854775809,-0,0.1]",
       "[-9223372036854775808,-9.223372036854776e+18,-0.0,0.1]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"nan", "expected ident at line 1 column 2"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"\ud800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ud800\udc00"])", "[\"\U00010000\"]"},
  };
  for (const auto& c : cases) {
    auto text = json::read_json_text(c.input);
    EXPECT_EQ(text ? common::compact(*text) : text.error(), c.want) << c.input;
    test::ChunkSource source(c.input, 1);
    auto stream = json::read_json_stream(source);
    EXPECT_EQ(stream ? common::compact(*stream) : stream.error().message, c.want) << c.input;
  }
  auto numbers = json::read_json_text("[1,-1,9223372036854775808,1.0]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_integer() && !(*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_unsigned());
  EXPECT_TRUE((*numbers)[3].is_number_float());
}

// A failure of the byte source is its own text, with a position only inside the value.
TEST(Reader, SourceFailures) {
  const std::string doc = R"({"title":"ab","body":"b"})";
  struct FailCase {
    size_t fail_at;
    std::string want;
  };
  const FailCase cases[] = {
      {0, "timed out reading response"},
      {12, "timed out reading response at line 1 column 12"},
      {24, "timed out reading response at line 1 column 24"},
      {doc.size(), "timed out reading response"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
      test::ChunkSource source(doc, chunk, c.fail_at);
      auto got = json::read_stream<IndexRow>(source);
      ASSERT_FALSE(got) << c.fail_at;
      EXPECT_EQ(got.error(), (json::ReadError{c.want, true})) << c.fail_at << "/" << chunk;
    }
  }
  test::ChunkSource before("  \n [1", 1, 4);
  EXPECT_EQ(json::read_json_stream(before).error(),
            (json::ReadError{"timed out reading response", true}));
  test::ChunkSource inside("\n [12", 1, 4);
  EXPECT_EQ(json::read_json_stream(inside).error(),
            (json::ReadError{"timed out reading response at line 2 column 3", true}));
}

}  // namespace
