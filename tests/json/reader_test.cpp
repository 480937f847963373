// The record reader: keys, values and shapes of the declared records, the found values its
// messages name, and integers.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "json/chunk_source.hpp"
#include "json/reader_cases.hpp"

namespace {

using namespace reader_cases;

// Checks a record in its two shapes, an object that names its fields and an array that gives them
// by place, and the kinds of value a field refuses. Where a case has two messages, the first is
// the text reader's and the second the stream reader's. They differ because the stream reader has
// counted one byte more by then: a repeated title key that ends at column 20 is reported there by
// the text reader, and at its colon, column 21, by the stream reader.
TEST(Reader, KeysValuesAndShapes) {
  // The row that both full inputs below must give, one written as an object and one as an array of
  // 19 elements. It starts from the required fields, so a field set neither there nor here is one
  // that both inputs write as null. The object writes its index as an array and the array writes
  // its index as an object, which also checks each shape nested in the other.
  CatalogRow full = with(catalog_required(), [](CatalogRow& r) {
    // The full inputs write the author as an empty string, which must be read as a value. The case
    // with a null author expects the field as a new CatalogRow holds it.
    r.author = "";
    r.daf_sort = 12;
    // The inputs write the second topic with an escaped quote, so it matches only if the strings
    // of a list are decoded and not copied as they stand. The Hebrew topic takes two bytes a
    // letter.
    r.topics = {"שבת", "a\"b"};
    // Title and body differ, so a swap would show. The array form fills them by place, while the
    // object form, which is written body first, fills them by name.
    r.index = {"t", "b"};
  });

  // A missing field is reported at the closing brace of its own object, so an index without a body
  // fails at the inner brace, column 22. Keys match by case: Type is an undeclared key and does
  // not stand in for type. CATALOG_REQUIRED.substr(1) drops the opening brace so that a case can
  // put more keys in front. In array form a defaulted element still counts: [3,"u","h"] lacks the
  // fourth, body_text, so the reading fails at the fifth and reports length 4, the same as when
  // "t" is given.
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
  // The escaping must go by code point and not by byte: alef's second byte, 90, would be a C1
  // control if taken alone. The fourth and fifth rows mark the edges of the C1 range, with 80 and
  // 9f escaped and a0 left as it is, once from JSON escapes and once from raw UTF-8 bytes. The
  // emoji row shows that a surrogate pair and the literal character end up the same.
  const Found cases[] = {
      {R"("אבגדהוזחטיךכלםמןנסעףפץצקרשת")", R"("אבגדהוזחטיךכלםמןנסעףפץצקרשת")"},
      {R"("π ℵ ∑ ߀")", R"("π ℵ ∑ ߀")"},
      {R"("😀 \ud83d\ude00 \u05d0")", R"("😀 😀 א")"},
      {R"("\u0080\u0085\u009f\u007f\u00a0")", "\"\\u{80}\\u{85}\\u{9f}\\u{7f}\u00a0\""},
      {"\"\xc2\x80\xc2\x9f \xd7\x90\xc2\xa0\"", "\"\\u{80}\\u{9f} \xd7\x90\xc2\xa0\""},
      {R"("\u001b\t\"\\")", R"("\u{1b}\t\"\\")"},
  };
  std::vector<Case> checks;
  // Each string is put where a Ref wants an integer, because the reader repeats the string it
  // found only in the message about a wrong type.
  for (const auto& c : cases) {
    // The value starts at column 30, so its last byte, the closing quote, is at 29 plus its size.
    // The size is in bytes, as columns are, and counts the input's spelling and not the decoded
    // text: the last row is 14 bytes long and gives column 43.
    std::string column = std::to_string(29 + c.value.size());
    // One message serves both readers, because a string ends at its own closing quote and the
    // stream reader needs no byte after it.
    checks.push_back({is_main(c.value), fails<Ref>("invalid type: string " + c.shown +
                                                   ", expected i64 at line 1 column " + column)});
  }
  run(checks);
}

// Checks which numbers an i64 field takes and how a refused one is named. A number has no end
// mark, so the stream reader must look at the byte after it and reports one column more: 1.0 fills
// columns 30 to 32, and the readers report 32 and 33. Where the number itself is malformed, as in
// 01 or 1e, both stop at the same byte and share one message.
TEST(Reader, Integers) {
  // Messages write a floating point number out in full, without an exponent, so 1e300 is shown as
  // a 1, these 300 zeros and then .0.
  std::string zeros(300, '0');
  // The kind of a number follows its size. Up to 9223372036854775807 it fits; from there to
  // 18446744073709551615 it is still an integer, but an invalid value; one more, or one below the
  // lowest i64, makes it floating point and so an invalid type. Minus zero is floating point too,
  // as an integer cannot keep its sign. An overflow such as 1e400 is an error, while the underflow
  // -1e-400 becomes -0.0. The exponent of 1e99999999999 is refused at column 41, its tenth digit,
  // before the number ends.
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

// A pack read one record at a time hands each list's records to its `take`. A list whose `take`
// was left unset fails the reading as any other fault does, with an error value: an exception
// would escape the writing job that reads the pack.
TEST(Reader, PackListWithoutATake) {
  // The catalog comes before the bodies and is empty, while bodies holds one record, so the
  // reading gets through one list before it meets the one without a take.
  const std::string pack =
      R"({"format":"velmorin-pack","version":1,"created":"c","cursor":"k","ids":[1],)"
      R"("catalog":[],"bodies":[{"id":1,"updated_at":"u","body_html":"<p>b</p>","refs":[],)"
      R"("index_body":"b"}],"meta":{"topics":[],"abbreviations":[]}})";
  json::PackStream stream;
  // Only the catalog gets a take, which leaves bodies as the one list of records without. The
  // catalog here is empty, so this function has no record to receive.
  stream.catalog.take = [](json::CatalogRow&&) { return true; };
  // With reads of 64 bytes the bodies list starts in the second read, so the column in the message
  // has to be counted across reads.
  test::ChunkSource source(pack, 64);
  auto read = json::read_pack(source, stream);
  // Stops the test here if the reading succeeded, since there would be no error to look at below.
  ASSERT_FALSE(read);
  // Column 98 is the opening bracket of the bodies list. The missing take is thus noticed on
  // entering the list, before the record in it is read.
  EXPECT_EQ(read.error().message, "no reader for a list of records at line 1 column 98");
  // The two flags tell how far the reading got: a list that was read to its end is marked done
  // even if it was empty, and the list that failed is not. What was finished before the failure
  // stays marked in the stream.
  EXPECT_TRUE(stream.catalog.done);
  EXPECT_FALSE(stream.bodies.done);
}

}  // namespace
