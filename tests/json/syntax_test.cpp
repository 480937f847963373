// The reader's JSON syntax, nesting limit, free JSON values and failures of its byte source.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "json/reader_cases.hpp"

namespace {

using namespace reader_cases;

// Checks where each syntax error is noticed and what it is called. At the end of the input the
// message names what was still open, and after a comma or colon it names the value that had to
// follow: {"title":"a" ends within an object, but with a comma added it ends where a value is due.
// Most cases need one message, as both readers stop at the same byte.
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

// Every byte below 0x20 ends a string as an error, wherever it falls: near the end of the input
// (the byte-at-a-time scan) or inside a long plain run (the sixteen-bytes-at-a-time scan).
TEST(Reader, EveryControlCharacterInAStringIsRefused) {
  // Gathers 64 cases, 32 control characters in two strings each.
  std::vector<Case> cases;
  for (int c = 0x00; c < 0x20; ++c) {
    // Built from a count and a character, because a zero byte taken as a C string would give an
    // empty string and the case would test nothing.
    const std::string byte(1, static_cast<char>(c));
    // The two lengths choose the scan. Counted from the string's first character, one a leaves 15
    // bytes of input, too few for a step of sixteen. Twenty leave 34, so the first sixteen are
    // plain and the control character is the fifth byte of the next sixteen.
    const std::string plains[] = {"a", std::string(20, 'a')};
    for (const std::string& plain : plains) {
      // The bytes before the control character, whose size gives the expected column: 11 bytes
      // with one a, so the error is at column 12, and 30 with twenty, so it is at 31.
      const std::string head = R"({"title":")" + plain;
      // A line end is where a line ends, even inside a string.
      const std::string at =
          c == '\n' ? "line 2 column 0" : "line 1 column " + std::to_string(head.size() + 1);
      // The rest of the record is complete and correct, so the control character is the only thing
      // that can fail the reading.
      cases.push_back(
          {head + byte + R"(","body":"b"})",
           fails<IndexRow>("control character (\\u0000-\\u001F) found while parsing a string at " +
                           at)});
    }
  }
  run(cases);
}

// Runs `body` on a thread with a stack of `stack_size` bytes.
void on_small_stack(size_t stack_size, std::function<void()> body) {
  // The thread is made with pthreads because std::thread has no way to set the size of its stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes. The body to run comes in through the void pointer instead.
  auto run_body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The new thread gets the address of this function's own parameter, which stays valid because
  // the join below comes before the return. If no thread was created, the assertion returns here
  // and nothing is joined.
  ASSERT_EQ(pthread_create(&thread, &attr, run_body, &body), 0);
  // Waits until the body is done, so that what it refers to outlives it and its expectations count
  // for the running test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Reader, Nesting) {
  // Gives depth opening brackets and then as many closing ones, so nested(3) is [[[]]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Skipped values have no nesting limit and no recursion: 100,000 levels on a small stack.
  std::string deep = R"({"x":)" + nested(100000) + R"(,"title":"a","body":"b"})";
  // 256 KiB shared among 100,000 levels is under three bytes a level, so a reader that called
  // itself for each level would overflow this stack. All three readings of the check run on the
  // small stack.
  on_small_stack(256 * 1024, [&] { EXPECT_EQ(gives(IndexRow{"a", "b"})(deep), ""); });

  // Values that are read count every open array and object: 127 at once, not 128.
  EXPECT_TRUE(json::read_json_text(nested(127)));
  // The bracket at column 128 is the one that opens the level too many, and the reading stops
  // there.
  EXPECT_EQ(json::read_json_text(nested(128)).error(),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening takes five bytes, so the 128th brace is at column 127 * 5 + 1 = 636. The objects
  // are left unclosed, which does not matter because the limit is met before the input ends.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_EQ(json::read_json_text(objects).error(), "recursion limit exceeded at line 1 column 636");
  // In chunks of 7 bytes the 128th bracket comes in the nineteenth read, so the depth and the
  // column must both carry over from read to read.
  test::ChunkSource source(nested(100000), 7);
  EXPECT_EQ(json::read_json_stream(source).error().message,
            "recursion limit exceeded at line 1 column 128");
}

// Reads values of no declared shape. Unlike a record, a free object may repeat a key: the last
// value wins, and the keys come out sorted.
TEST(Reader, AnyJson) {
  struct AnyCase {
    std::string input;
    std::string want;  // compact JSON of the value, or the message
  };
  // Integers stay exact up to 18446744073709551615; one more, or one below the lowest i64, turns
  // into floating point, and -0 keeps its sign as -0.0.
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
    // A value and a failure are both compared as text, so one expected string serves either
    // outcome, and both readers must agree on it down to the column.
    EXPECT_EQ(text ? common::compact(*text) : text.error(), c.want) << c.input;
    test::ChunkSource source(c.input, 1);
    auto stream = json::read_json_stream(source);
    EXPECT_EQ(stream ? common::compact(*stream) : stream.error().message, c.want) << c.input;
  }
  // The compact text cannot tell a signed 1 from an unsigned one, so the stored kinds are checked
  // here. is_number_integer is also true for unsigned numbers, hence the second half of the first
  // two checks. Only a number above the i64 range is stored unsigned, and 1.0 stays floating point
  // though it is whole.
  auto numbers = json::read_json_text("[1,-1,9223372036854775808,1.0]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_integer() && !(*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_unsigned());
  EXPECT_TRUE((*numbers)[3].is_number_float());
}

// A failure of the byte source is its own text, with a position only inside the value.
TEST(Reader, SourceFailures) {
  // The document is 25 bytes long. Failing after 12 cuts it inside the string ab, and after 24
  // just before the closing brace.
  const std::string doc = R"({"title":"ab","body":"b"})";
  struct FailCase {
    size_t fail_at;
    std::string want;
  };
  // With all 25 bytes handed out the record is complete, but the reader still looks for trailing
  // characters and meets the failure there, outside the value, so no position is added.
  const FailCase cases[] = {
      {0, "timed out reading response"},
      {12, "timed out reading response at line 1 column 12"},
      {24, "timed out reading response at line 1 column 24"},
      {doc.size(), "timed out reading response"},
  };
  for (const auto& c : cases) {
    // The chunk size must not change the result: a failure after 12 bytes comes after reads of 5,
    // 5 and 2 bytes, or after a single one of 12, and the position is the same.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
      test::ChunkSource source(doc, chunk, c.fail_at);
      // Calls the reader directly, because the helper of the same name in reader_cases expects
      // that the source did not fail and passes on only the message.
      auto got = json::read_stream<IndexRow>(source);
      ASSERT_FALSE(got) << c.fail_at;
      // The true marks a failure of the source, as opposed to bad input. The extra parentheses
      // keep the macro from splitting its arguments at the comma inside the braces.
      EXPECT_EQ(got.error(), (json::ReadError{c.want, true})) << c.fail_at << "/" << chunk;
    }
  }
  // Four bytes are two spaces, a line feed and a space, so the source fails before the value has
  // begun and the message has no position.
  test::ChunkSource before("  \n [1", 1, 4);
  EXPECT_EQ(json::read_json_stream(before).error(),
            (json::ReadError{"timed out reading response", true}));
  test::ChunkSource inside("\n [12", 1, 4);
  EXPECT_EQ(json::read_json_stream(inside).error(),
            (json::ReadError{"timed out reading response at line 2 column 3", true}));
}

}  // namespace
