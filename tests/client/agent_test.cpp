// The site client's exchanges: the request it sends, the connection it keeps, redirects, heads,
// statuses and bodies.
#include "client/agent.hpp"

#include <gtest/gtest.h>

#include "client/agent_fixture.hpp"
#include "client/answer.hpp"
#include "client/site.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace agent_test;

// The request line and headers exactly as the site receives them: HTTP/1.1, the target as
// parsed, and exactly Host, User-Agent and Accept.
TEST_F(AgentTest, GetSendsExactRequestLineAndThreeHeaders) {
  struct Case {
    std::string path;          // joined to the origin
    std::string request_line;  // as the site receives it
  };
  const Case cases[] = {
      {"/api/sync/meta", "GET /api/sync/meta HTTP/1.1"},
      {"/api/search?q=" + client::percent_encode("אב c+d"),
       "GET /api/search?q=%D7%90%D7%91%20c%2Bd HTTP/1.1"},
      {"/api/sync/catalog?since=2024-05-01%2012:00:00+x",
       "GET /api/sync/catalog?since=2024-05-01%2012:00:00+x HTTP/1.1"},
      {"/a b/\xd7\x90?c d'#frag", "GET /a%20b/%D7%90?c%20d%27 HTTP/1.1"},
      {"/x/../y/./z", "GET /y/z HTTP/1.1"},
  };
  for (const auto& c : cases) {
    site.reset();
    site.route_path("GET", c.request_line.substr(4, c.request_line.find_first_of("? ", 4) - 4),
                    test::answer(200, "{}"));
    auto agent = client::agent();
    auto answer = client::get(agent, c.path);
    ASSERT_TRUE(answer) << answer.error();
    auto got = site.requests();
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0]["request_line"], c.request_line);
    EXPECT_EQ(got[0]["headers"], three_headers(site)) << c.path;
    EXPECT_EQ(got[0]["body_size"], 0);
  }
}

TEST_F(AgentTest, OriginEndingInSlashGivesDoubleSlash) {
  test::ScopedEnv slash("VELMORIN_SITE", site.origin() + "/");
  site.route("GET", "//api/sync/meta", test::answer(200, "{}"));
  auto agent = client::agent();
  ASSERT_TRUE(client::get(agent, "/api/sync/meta"));
  EXPECT_EQ(site.requests()[0]["request_line"], "GET //api/sync/meta HTTP/1.1");
}

TEST_F(AgentTest, ProxyVariablesAreIgnored) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::ScopedEnv a("http_proxy", proxy), b("HTTP_PROXY", proxy), c("ALL_PROXY", proxy),
      d("all_proxy", proxy), e("no_proxy", std::nullopt), f("NO_PROXY", std::nullopt);
  site.route("GET", "/x", test::answer(200, "here"));
  auto agent = client::agent();
  auto answer = client::get(agent, "/x");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_all(answer->body()), "here");
}

// One client keeps its connection between its requests; two clients share nothing, and no
// cookie is kept.
TEST_F(AgentTest, ConnectionReusedWithinOneClientOnly) {
  site.route("GET", "/a",
             Json{{"body", "{\"a\":1}"}, {"headers", {{"Set-Cookie", "s=1; Path=/"}}}});
  site.route("GET", "/b", Json{{"status", 200}, {"body", "chunked body"}, {"chunked", true}});
  auto first = client::agent();
  for (auto path : {"/a", "/b", "/a"}) {
    auto answer = client::get(first, path);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(read_all(answer->body()));
  }
  auto second = client::agent();
  auto answer = client::get(second, "/a");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(read_all(answer->body()));

  auto got = site.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["conn"], got[1]["conn"]);
  EXPECT_EQ(got[1]["conn"], got[2]["conn"]);
  EXPECT_NE(got[3]["conn"], got[0]["conn"]);
  for (const auto& r : got) EXPECT_EQ(r["headers"], three_headers(site));  // no cookie sent back
}

// A new request on a client ends the body of its previous answer.
TEST_F(AgentTest, NextRequestAbandonsUnreadBody) {
  site.route("GET", "/big", test::answer(200, std::string(1 << 20, 'x')));
  site.route("GET", "/small", test::answer(200, "s"));
  client::Agent agent(patient);
  auto big = agent.get(site.origin() + "/big");
  ASSERT_TRUE(big);
  auto small = agent.get(site.origin() + "/small");
  ASSERT_TRUE(small);
  EXPECT_FALSE(read_all(big->body()));
  EXPECT_EQ(read_all(small->body()), "s");
}

// Redirects: followed four times at most, the fifth is a transport failure; 399 and a redirect
// without Location are answers.
TEST_F(AgentTest, Redirects) {
  auto redirect = [](int status, std::string location) {
    return Json{{"status", status}, {"headers", {{"Location", location}}}, {"body", "moved"}};
  };
  for (int i = 1; i <= 5; ++i) {
    site.route("GET", "/r" + std::to_string(i),
               redirect(i % 2 ? 302 : 301, i == 5 ? "/final" : "r" + std::to_string(i + 1)));
  }
  site.route_path("GET", "/final", test::answer(200, "final"));
  site.route("GET", "/t307", redirect(307, site.origin() + "/final?from=307"));
  site.route("GET", "/t308",
             redirect(308, "//127.0.0.1:" + std::to_string(site.port()) + "/final"));
  site.route("GET", "/t303", redirect(303, "/final#fragment"));
  site.route("GET", "/t300", redirect(300, "/final"));
  site.route("GET", "/t398", redirect(398, "/final"));
  site.route("GET", "/t399", redirect(399, "/final"));
  site.route("GET", "/nolocation", test::answer(302, "no location"));
  site.route("GET", "/toftp", redirect(302, "ftp://127.0.0.1/x"));
  site.route("GET", "/tofile", redirect(302, "file:///etc/passwd"));
  site.route("GET", "/tobad", redirect(302, "http://[::1/"));
  site.route("GET", "/d/a/b", redirect(302, "c/.."));  // a dot segment at the end: "/d/a/"
  site.route("GET", "/d/a/", test::answer(200, "dots"));

  struct Case {
    std::string path;
    long status;       // 0: a transport failure
    std::string body;  // of the final answer
    size_t requests;   // how many the site received
  };
  const Case cases[] = {
      {"/r2", 200, "final", 5},  // four redirects, then the answer
      {"/r1", 0, "", 5},         // the fifth redirect answer fails
      {"/t307", 200, "final", 2},
      {"/t308", 200, "final", 2},
      {"/t303", 200, "final", 2},
      {"/t300", 200, "final", 2},
      {"/t398", 200, "final", 2},
      {"/t399", 399, "moved", 1},
      {"/nolocation", 302, "no location", 1},
      {"/toftp", 0, "", 1},
      {"/tofile", 0, "", 1},
      {"/tobad", 0, "", 1},
      {"/d/a/b", 200, "dots", 2},
  };
  for (const auto& c : cases) {
    auto before = site.requests().size();
    auto agent = client::agent();
    auto answer = agent.get(site.origin() + c.path);
    EXPECT_EQ(site.requests().size() - before, c.requests) << c.path;
    if (c.status == 0) {
      EXPECT_FALSE(answer) << c.path;
      continue;
    }
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().detail;
    EXPECT_EQ(answer->status(), c.status) << c.path;
    EXPECT_EQ(read_all(answer->body()), c.body) << c.path;
  }
  // Every hop went out as a GET, on the one kept-alive connection, without the fragment.
  auto got = site.requests();
  EXPECT_EQ(got[0]["conn"], got[4]["conn"]);
  for (const auto& r : got) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["target"].get<std::string>().find('#'), std::string::npos);
  }
}

// An answer whose head began but could not be read: cut off, or larger than the client reads
// (libcurl refuses more than 300 KB of head fields). Not taken for a missing connection.
TEST_F(AgentTest, AnswersThatCannotBeRead) {
  std::string fields;
  for (int i = 0; i < 2000; ++i)
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  site.route("GET", "/halfhead", Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Len"}});
  site.route("GET", "/bighead",
             Json{{"raw", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n{}"}});
  for (const char* path : {"/halfhead", "/bighead"}) {
    client::Agent agent(quick);
    auto answer = client::get(agent, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), client::UNREADABLE) << path;
  }
}

// Every other kind of transport failure gives the one offline text through the GET mapping.
TEST_F(AgentTest, TransportFailuresAreOffline) {
  site.route("GET", "/drop", Json{{"drop", true}});
  site.route("GET", "/garbage", Json{{"raw", "garbage\r\n\r\n"}});
  site.route("GET", "/badstatus", Json{{"raw", "HTTP/1.1 abc OK\r\n\r\n"}});
  site.route("GET", "/stall", Json{{"stall_head", 30}, {"status", 200}});
  std::string plain = "127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::string origin;
    std::string path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::closed_port()), "/x"},
      {"", "/api/sync/meta"},
      {"file://", "/etc/passwd"},
      {"ftp://" + plain, "/x"},
      {"gopher://" + plain, "/x"},
      {"http://nonexistent.invalid", "/x"},
      {"http://[::1", "/x"},
      {"https://" + plain, "/x"},  // TLS to a plain-text server
      // A NUL in an international host: the URL fails; the part before the NUL is not the host.
      {"http://127.0.0.1%00.\xc3\xbc.evil.example:" + std::to_string(site.port()), "/x"},
      {"http://127.0.0.1%00\xc3\xbc:" + std::to_string(site.port()), "/x"},
      {site.origin(), "/drop"},
      {site.origin(), "/garbage"},
      {site.origin(), "/badstatus"},
      {site.origin(), "/stall"},  // the read time-out before the head
  };
  for (const auto& c : cases) {
    test::ScopedEnv origin("VELMORIN_SITE", c.origin);
    client::Agent agent(quick);
    auto start = std::chrono::steady_clock::now();
    auto answer = client::get(agent, c.path);
    ASSERT_FALSE(answer) << c.origin << c.path;
    EXPECT_EQ(answer.error(), client::OFFLINE) << c.origin << c.path;
    // Within the time-outs, not the 30 s stall: a generous bound for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.origin << c.path;
  }
  // Nothing but the site's own paths reached it: no file:, ftp: or gopher: request went out.
  for (const auto& r : site.requests()) {
    EXPECT_NE(r["target"], "/x");
  }
}

// Body bytes that come with the head are no reason to wait: a redirect whose body is larger than
// the client's buffer is followed at once, and data after a 101 (a switch of protocol that no
// request asked for) stands where a head should, so the request fails at once as a malformed
// head. Neither waits for the read time-out, let alone for ever.
TEST_F(AgentTest, BodiesThatComeWithTheHeadNeverHang) {
  site.route("GET", "/moved",
             Json{{"status", 302},
                  {"headers", {{"Location", "/final"}}},
                  {"body", std::string(100'000, 'm')}});
  site.route("GET", "/final", test::answer(200, "final"));
  site.route("GET", "/switch",
             Json{{"raw",
                   "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                   "Upgrade: x\r\n\r\n" +
                       std::string(300'000, 'd')}});
  test::Watchdog watchdog(20s, "a request whose body came with its head");
  client::Agent agent;  // the product's time-outs: nothing here may wait for them

  auto start = std::chrono::steady_clock::now();
  auto moved = agent.get(site.origin() + "/moved");
  ASSERT_TRUE(moved) << moved.error().detail;
  EXPECT_EQ(moved->status(), 200);
  EXPECT_EQ(read_all(moved->body()), "final");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 60 s read time-out

  start = std::chrono::steady_clock::now();
  auto switched = client::get(agent, "/switch");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), client::UNREADABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A head with two different lengths is malformed, whether in two fields or one list; the same
// length repeated is one length, and an informational answer's length is not the final head's.
TEST_F(AgentTest, ConflictingContentLengthsAreMalformed) {
  struct Case {
    std::string lengths;  // header lines
    bool answer;
    std::string informational = {};  // a whole informational answer before the final one
  };
  const Case cases[] = {
      {"Content-Length: 13\r\nContent-Length: 5\r\n", false},
      {"Content-Length: 5\r\ncontent-length: 13\r\n", false},
      {"Content-Length: 13, 5\r\n", false},
      {"Content-Length: 13\r\nContent-Length: 13\r\n", true},
      {"Content-Length: 13, 13\r\n", true},
      {"Content-Length: 13\r\n", true, "HTTP/1.1 103 Early Hints\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    site.route(
        "GET", "/l",
        Json{{"raw", c.informational + "HTTP/1.1 200 OK\r\n" + c.lengths + "\r\n{\"a\":[1,2,3]}"}});
    client::Agent agent(patient);
    auto answer = client::get(agent, "/l");
    if (!c.answer) {
      ASSERT_FALSE(answer) << c.lengths << "gave a body: " << read_all(answer->body()).value_or("");
      EXPECT_EQ(answer.error(), client::UNREADABLE) << c.lengths;
      continue;
    }
    ASSERT_TRUE(answer) << c.informational << c.lengths;
    EXPECT_EQ(read_all(answer->body()), "{\"a\":[1,2,3]}") << c.informational << c.lengths;
  }
}

// Status 400 and above fails with the status text; anything else is an answer to read.
TEST_F(AgentTest, StatusMapping) {
  struct Case {
    int status;
    std::string error;  // empty: an answer
  };
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {399, ""},
      {400, "האתר החזיר שגיאה 400."},
      {404, "האתר החזיר שגיאה 404."},
      {500, "האתר החזיר שגיאה 500."},
      {503, "האתר החזיר שגיאה 503."},
  };
  for (const auto& c : cases) {
    site.route("GET", "/s", test::answer(c.status, c.status == 204 ? "" : "body"));
    auto agent = client::agent();
    auto answer = client::get(agent, "/s");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.status;
      EXPECT_EQ(answer->status(), c.status);
    } else {
      ASSERT_FALSE(answer) << c.status;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

// Bodies in every framing arrive whole, however they are cut.
TEST_F(AgentTest, BodiesStreamWhole) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
  struct Case {
    std::string name;
    Json answer;
  };
  const Case cases[] = {
      {"length", Json{{"body", big}}},
      {"chunked", Json{{"body", big}, {"chunked", true}, {"chunk_size", 1000}}},
      {"until close", Json{{"body", big}, {"length", nullptr}}},
      {"empty", Json{{"body", ""}}},
  };
  for (const auto& c : cases) {
    site.route("GET", "/b", c.answer);
    // The product's time-outs: this is about bodies arriving whole, and a busy machine may pause
    // the fake site's thousands of chunks longer than the short read time-out.
    client::Agent agent;
    auto answer = agent.get(site.origin() + "/b");
    ASSERT_TRUE(answer) << c.name;
    auto body = read_all(answer->body(), 7);
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    EXPECT_EQ(*body, c.name == "empty" ? "" : big) << c.name;
  }
}

// A POST carries its own headers in place of Accept, its length, no Expect; a redirect answer
// is the answer, not followed.
TEST_F(AgentTest, PostHeadersAndNoRedirect) {
  site.route("POST", "/send", test::answer(200, "{}"));
  site.route("POST", "/moved", Json{{"status", 302}, {"headers", {{"Location", "/send"}}}});
  std::string body(2'000'000, 'b');
  client::Agent agent(patient);
  auto answer = agent.post(site.origin() + "/send",
                           {"content-type: text/x", "accept: application/json"}, body);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(read_all(answer->body()), "{}");

  auto moved = agent.post(site.origin() + "/moved", {"accept: application/json"}, "x");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status(), 302);

  // A GET after the posts, on the same client, is a plain GET again.
  ASSERT_TRUE(agent.get(site.origin() + "/send"));

  auto got = site.requests();
  ASSERT_EQ(got.size(), 3u);
  std::string host = "127.0.0.1:" + std::to_string(site.port());
  EXPECT_EQ(got[0]["request_line"], "POST /send HTTP/1.1");
  EXPECT_EQ(got[0]["headers"], Json::parse(R"([["Host",")" + host + R"("],
      ["User-Agent","velmorin-desktop/0.1.2"],["content-type","text/x"],
      ["accept","application/json"],["Content-Length","2000000"]])"));
  EXPECT_EQ(got[0]["body_size"], 2'000'000);
  EXPECT_EQ(got[1]["request_line"], "POST /moved HTTP/1.1");
  EXPECT_EQ(got[2]["request_line"], "GET /send HTTP/1.1");
  EXPECT_EQ(got[2]["headers"], three_headers(site));
}

}  // namespace
