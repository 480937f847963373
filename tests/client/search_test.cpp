/*
 * Runs the client against a fake site and checks what its callers get back: a parsed value, or the
 * exact text of the failure. The fixture points the client's environment at the fake site, so the
 * tests pass only a path or a search query. Two tests take the steps one by one, fetching an
 * answer and then reading its body; the search tests make both in a single call and also look at
 * the request that the site recorded. The tables of cases register a new answer on the same route
 * before each request.
 */
#include "client/search.hpp"

#include <gtest/gtest.h>

#include "client/answer.hpp"
#include "client/site.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"

namespace {

using namespace std::chrono_literals;
using common::Json;

class ReadingTest : public ::testing::Test {
 protected:
  // Must stay above `env`: members are built in order, and `env` needs the running site's origin.
  test::FakeSite site;
  test::ScopedEnv env{"VELMORIN_SITE", site.origin()};
};

// An answer's body read as one JSON value as it arrives, and the texts of every way it fails.
TEST_F(ReadingTest, JsonAnswers) {
  struct Case {
    std::string name;
    Json answer;
    std::string want;   // the value as compact JSON, when it reads
    std::string error;  // else the reading text
  };
  // Positions count the bytes read. `{"a":[1,2]}` has 11 bytes, so a cut after 5 leaves 6 to come
  // and the failure is at column 5. In `{} {}` the second value starts at column 4. A stall before
  // any byte has no position in its text.
  const Case cases[] = {
      {"null", Json{{"body", "null"}}, "null", ""},
      {"white space after", Json{{"body", " {\"b\":1,\"a\":[true,\"\xd7\x90\"]} \r\n\t"}},
       R"({"a":[true,"א"],"b":1})", ""},
      {"chunked", Json{{"body", "[1,2,3]"}, {"chunked", true}, {"chunk_size", 2}}, "[1,2,3]", ""},
      {"html", Json{{"body", "<html></html>"}}, "",
       "Failed to read JSON: expected value at line 1 column 1"},
      {"two values", Json{{"body", "{} {}"}}, "",
       "Failed to read JSON: trailing characters at line 1 column 4"},
      {"empty", Json{{"body", ""}}, "",
       "Failed to read JSON: EOF while parsing a value at line 1 column 0"},
      {"stall inside the value",
       Json{{"body", "{\"a\":[1,2]}"}, {"stall_body", {{"after", 5}, {"seconds", 60}}}}, "",
       "timed out reading response at line 1 column 5"},
      {"stall before the value",
       Json{{"body", "{}"}, {"stall_body", {{"after", 0}, {"seconds", 60}}}}, "",
       "timed out reading response"},
      {"cut inside the value", Json{{"body", "{\"a\":[1,2]}"}, {"truncate", 5}}, "",
       "Failed to read JSON: transfer closed with 6 bytes remaining to read at line 1 column 5"},
  };
  for (const auto& c : cases) {
    site.route("GET", "/j", c.answer);
    // Where the answer stalls, a read time-out far below the stall and far above the time that
    // a loaded machine makes the head take; elsewhere one that it never reaches, so that the
    // reading's own text is what the case sees.
    const bool stalls = c.answer.contains("stall_body");
    client::Agent agent({10'000ms, stalls ? 2000ms : 10'000ms});
    auto answer = client::get(agent, "/j");
    // Holds for the stalled and cut cases too: the head arrives whole, and the failure shows only
    // when the body is read.
    ASSERT_TRUE(answer) << c.name;
    auto value = client::read_json_answer(*answer);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << c.name << ": " << value.error();
      EXPECT_EQ(common::compact(*value), c.want) << c.name;
    } else {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error(), c.error) << c.name;
    }
  }
}

// A record answer is read by the record rules, with the reader's message behind the prefix.
TEST_F(ReadingTest, RecordAnswer) {
  site.route("GET", "/c", test::answer(200, R"({"version":2,"cursor":"c","rows":[]})"));
  auto agent = client::agent();
  auto answer = client::get(agent, "/c");
  ASSERT_TRUE(answer);
  auto catalog = client::read_answer<json::Catalog>(*answer);
  ASSERT_FALSE(catalog);
  // The record has 36 bytes; a missing field is known only at its closing brace, hence column 36.
  EXPECT_EQ(catalog.error(), "Failed to read JSON: missing field `ids` at line 1 column 36");
}

// The query is cut to 200 characters, not bytes, and only then percent-encoded: 250 two-byte
// letters become 200, each encoded as 6 characters. Spaces become %20, leading ones are kept, and
// an empty query is still sent.
TEST_F(ReadingTest, SiteSearchRequests) {
  std::string aleph_250, aleph_200_encoded;
  for (int i = 0; i < 250; ++i) aleph_250 += "\xd7\x90";
  for (int i = 0; i < 200; ++i) aleph_200_encoded += "%D7%90";
  struct Case {
    std::string q;
    std::string target;
  };
  const Case cases[] = {
      {aleph_250, "/api/search?q=" + aleph_200_encoded},
      {"a b+c~._-Z9", "/api/search?q=a%20b%2Bc~._-Z9"},
      {"  x&y=z#", "/api/search?q=%20%20x%26y%3Dz%23"},
      {"", "/api/search?q="},
      {std::string(201, 'a'), "/api/search?q=" + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    // Drops the requests of the case before, so that the single one recorded below belongs to this
    // case.
    site.reset();
    site.route_path("GET", "/api/search", test::answer(200, R"({"hits":[{"id":1}]})"));
    auto found = client::site_search(c.q);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, Json::parse(R"({"hits":[{"id":1}]})"));
    auto got = site.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["target"], c.target);
  }
  EXPECT_EQ(aleph_200_encoded.size(), 1200u);
}

// Any JSON value is a result, even null. An error status wins over a body that would parse, and a
// redirect is followed to the answer behind it.
TEST_F(ReadingTest, SiteSearchOutcomes) {
  struct Case {
    Json answer;
    std::string want;   // compact JSON
    std::string error;  // or the failure
  };
  const Case cases[] = {
      {test::answer(200, "null"), "null", ""},
      {test::answer(200, "\"text\""), "\"text\"", ""},
      {test::answer(200, "[1]  "), "[1]", ""},
      {test::answer(200, "<html>"), "", "Failed to read JSON: expected value at line 1 column 1"},
      {test::answer(200, "{}x"), "", "Failed to read JSON: trailing characters at line 1 column 3"},
      {test::answer(404, "{}"), "", "האתר החזיר שגיאה 404."},
      {Json{{"status", 302}, {"headers", {{"Location", "/moved"}}}}, "[2]", ""},
      {Json{{"drop", true}}, "", "אין חיבור לאתר."},
  };
  // Registered once: the loop does not reset the site, so the redirect case still finds it.
  site.route("GET", "/moved", test::answer(200, "[2]"));
  for (const auto& c : cases) {
    site.route_path("GET", "/api/search", c.answer);
    auto found = client::site_search("q");
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.answer.dump() << ": " << found.error();
      EXPECT_EQ(common::compact(*found), c.want);
    } else {
      ASSERT_FALSE(found) << c.answer.dump();
      EXPECT_EQ(found.error(), c.error);
    }
  }
  // Overrides the fixture's setting until the test ends. The fake site is still up, so the failure
  // comes from the setting alone.
  test::ScopedEnv offline("VELMORIN_SITE", "");
  EXPECT_EQ(client::site_search("q"), std::unexpected(std::string(client::OFFLINE)));
}

}  // namespace
