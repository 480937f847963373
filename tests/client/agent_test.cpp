#include "client/agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/answer.hpp"
#include "client/site.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/wait.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using common::Json;

// Reads a body to its end in small pieces, as a reader pulling from the stream would.
std::expected<std::string, std::string> read_all(common::ByteSource& source, size_t piece = 1000) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The body of an answer read whole, or what failed: the request, or its body.
std::string outcome(std::expected<client::Answer, client::TransportError>& answer) {
  if (!answer) return "no answer: " + answer.error().detail;
  auto body = read_all(answer->body());
  return body ? *body : "the body failed: " + body.error();
}

// A socket listening on 127.0.0.1 whose connections nobody accepts: the kernel completes up to
// `backlog` handshakes (about; 0 still takes one), then leaves the others unanswered.
struct Listener {
  explicit Listener(int backlog) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
};

Json three_headers(const test::FakeSite& site) {
  return Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(site.port())}),
                      Json::array({"User-Agent", "velmorin-desktop/0.1.2"}),
                      Json::array({"Accept", "*/*"})});
}

class AgentTest : public ::testing::Test {
 protected:
  test::FakeSite site;
  test::ScopedEnv env{"VELMORIN_SITE", site.origin()};
  // Short time-outs, so a stall is seen quickly: for a test that waits for a time-out ...
  client::AgentSettings quick{1000ms, 400ms};
  // ... and time-outs far above what a loaded machine makes the fake site take, for a test whose
  // exchange must not time out.
  client::AgentSettings patient{10'000ms, 10'000ms};
};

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

// Every kind of transport failure gives the one offline text through the GET mapping.
TEST_F(AgentTest, TransportFailuresAreOffline) {
  site.route("GET", "/drop", Json{{"drop", true}});
  site.route("GET", "/garbage", Json{{"raw", "garbage\r\n\r\n"}});
  site.route("GET", "/badstatus", Json{{"raw", "HTTP/1.1 abc OK\r\n\r\n"}});
  site.route("GET", "/halfhead", Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Len"}});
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
      {site.origin(), "/halfhead"},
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
  EXPECT_EQ(switched.error(), client::OFFLINE);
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
      EXPECT_EQ(answer.error(), client::OFFLINE) << c.lengths;
      continue;
    }
    ASSERT_TRUE(answer) << c.informational << c.lengths;
    EXPECT_EQ(read_all(answer->body()), "{\"a\":[1,2,3]}") << c.informational << c.lengths;
  }
}

// A listener that never accepts and whose queue is full: the connect time-out strikes.
TEST_F(AgentTest, ConnectTimeout) {
  Listener listener(0);
  // Fill the accept queue so that further handshakes go unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr);
    fillers.push_back(fd);
  }
  client::Agent agent({300ms, 10'000ms});
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.get(listener.origin() + "/");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(answer);
  EXPECT_LT(took, 15s);  // the kernel would go on trying for minutes
  for (int fd : fillers) ::close(fd);
}

// Whether a connection from here to `port` of 127.0.0.1 is still opening after its first SYN went
// unanswered: its socket is in SYN_SENT, retransmitted once or more (read from /proc/net/tcp,
// where 127.0.0.1 reads 0100007F).
bool syn_retransmitted(int port) {
  std::ifstream table("/proc/net/tcp");
  char peer_wanted[16];
  std::snprintf(peer_wanted, sizeof peer_wanted, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits;
    if (peer == peer_wanted && state == "02" && std::stoul(retransmits, nullptr, 16) >= 1) {
      return true;
    }
  }
  return false;
}

// The read time-out counts from the moment the connection is up: a connection that comes up later
// than the read time-out would strike, followed by an answer at once, is an answer. The listener's
// queue is full, so the kernel drops the client's SYN; once it has been sent again (a second or so
// later), the queue is emptied and the next one is taken.
TEST_F(AgentTest, SlowConnectIsNoReadTimeout) {
  Listener listener(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(
      ::connect(filler, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr),
      0);
  test::Watchdog watchdog(60s, "a connection that comes up late");
  std::thread late_site([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!syn_retransmitted(ntohs(listener.addr.sin_port)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ::close(::accept(listener.fd, nullptr, nullptr));  // the filler: room for the client
    int conn = ::accept(listener.fd, nullptr, nullptr);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  client::Agent agent({30'000ms, 600ms});
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.get(listener.origin() + "/");
  auto body = outcome(answer);
  auto took = std::chrono::steady_clock::now() - start;
  late_site.join();
  ::close(filler);
  EXPECT_EQ(body, "ok");
  EXPECT_GT(took, 600ms);  // the connection came up after the read time-out
}

// Bytes that leave count as bytes that arrive: a large post that the site reads slowly, for longer
// in all than the read time-out, is no time-out while its bytes move.
TEST_F(AgentTest, SlowlyReadUploadIsNoTimeout) {
  site.route("POST", "/send", Json{{"slow_read", 3}, {"status", 200}, {"body", "{}"}});
  test::Watchdog watchdog(60s, "a post the site reads slowly");
  client::Agent agent({1000ms, 1500ms});
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.post(site.origin() + "/send", {}, std::string(64 << 20, 'u'));
  auto body = outcome(answer);
  EXPECT_EQ(body, "{}");
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms);  // it outlasted the read time-out
  auto got = site.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body_size"], 64 << 20);
}

// A post whose body the site stops reading: no byte moves either way, and the read time-out
// strikes as it does for any other wait.
TEST_F(AgentTest, StalledUploadTimesOut) {
  Listener listener(4);  // the kernel completes the handshake; nobody reads
  test::Watchdog watchdog(20s, "a post nobody reads");
  client::Agent agent(quick);
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.post(listener.origin() + "/send", {}, std::string(64 << 20, 'u'));
  EXPECT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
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

// The read time-out counts from the last byte: a body that stalls fails with the time-out
// text, one that keeps trickling in never times out, and a truncated body fails with the
// client's own text.
TEST_F(AgentTest, BodyFailures) {
  site.route("GET", "/stall",
             Json{{"body", "{\"a\":[1,2,3]}"}, {"stall_body", {{"after", 5}, {"seconds", 30}}}});
  site.route("GET", "/drip",
             Json{{"body", "0123456789"}, {"drip", {{"bytes", 1}, {"seconds", 0.3}}}});
  site.route("GET", "/cut", Json{{"body", "{\"a\":[1,2,3]}"}, {"truncate", 5}});
  site.route("GET", "/badchunk",
             Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}});

  client::Agent agent(quick);
  auto stalled = agent.get(site.origin() + "/stall");
  ASSERT_TRUE(stalled);
  char buf[100];
  auto first = stalled->body().read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "{\"a\":");
  auto start = std::chrono::steady_clock::now();
  auto rest = read_all(stalled->body());
  EXPECT_EQ(rest, std::unexpected(std::string(client::READ_TIMEOUT)));
  EXPECT_TRUE(stalled->timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 30 s stall

  // 2.7 s in all, 300 ms between bytes: longer than a read time-out of 1 s, each gap well within.
  client::Agent dripping({1000ms, 1000ms});
  auto drip = dripping.get(site.origin() + "/drip");
  ASSERT_TRUE(drip);
  EXPECT_EQ(read_all(drip->body()), "0123456789");
  EXPECT_FALSE(drip->timed_out());

  client::Agent steady(patient);
  auto cut = steady.get(site.origin() + "/cut");
  ASSERT_TRUE(cut);
  auto cut_body = read_all(cut->body());
  ASSERT_FALSE(cut_body);
  EXPECT_NE(cut_body.error(), client::READ_TIMEOUT);
  EXPECT_FALSE(cut_body.error().empty());
  EXPECT_FALSE(cut->timed_out());

  auto bad = steady.get(site.origin() + "/badchunk");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(read_all(bad->body()));
}

// A reader that takes its time does not make the client time out: the clock waits for reads.
// Each read waits the whole time-out for the next bytes, counted from the read itself, whether
// the answer lies whole in the buffers (the transfer paused) or comes in parts while the reader
// lags behind.
TEST_F(AgentTest, SlowReaderIsNoTimeout) {
  struct Case {
    std::string name;
    Json answer;
    size_t first;  // bytes read before the reader lags for 2 s
  };
  const std::string parts = std::string(10, 'a') + std::string(10, 'b');
  const Case cases[] = {
      {"whole", test::answer(200, std::string(400'000, 'y')), 1},
      // The second part comes 2.5 s after the first: 500 ms after the lagging reader asks for it,
      // so well within its time-out, though 2.5 s after the last byte arrived.
      {"in parts", Json{{"body", parts}, {"stall_body", {{"after", 10}, {"seconds", 2.5}}}}, 10},
  };
  for (const auto& c : cases) {
    site.route("GET", "/b", c.answer);
    client::Agent agent({1000ms, 1500ms});  // the lag is longer than the read time-out
    auto answer = agent.get(site.origin() + "/b");
    ASSERT_TRUE(answer) << c.name;
    std::string first(c.first, '\0');
    for (size_t got = 0; got < c.first;) {
      auto n = answer->body().read(first.data() + got, c.first - got);
      ASSERT_TRUE(n && *n > 0) << c.name;
      got += *n;
    }
    std::this_thread::sleep_for(2000ms);  // the reader's own lag, part of the case
    auto rest = read_all(answer->body());
    ASSERT_TRUE(rest) << c.name << ": " << rest.error();
    EXPECT_EQ(first + *rest, c.answer["body"].get<std::string>()) << c.name;
    EXPECT_FALSE(answer->timed_out()) << c.name;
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

namespace {

// A stop request abandons the exchange under way at once (an answer that has not come, a body
// still arriving), and every later one fails without a request.
TEST_F(AgentTest, StopAbandonsTheTransfer) {
  site.route("GET", "/stall", Json{{"stall_head", 30}, {"status", 200}});
  site.route("GET", "/slow",
             Json{{"body", "{\"a\":1}"}, {"stall_body", {{"after", 3}, {"seconds", 30}}}});
  struct Case {
    const char* path;
    bool head_arrives;
  };
  size_t asked = 0;
  for (const Case& c : {Case{"/stall", false}, Case{"/slow", true}}) {
    std::stop_source stop;
    client::AgentSettings settings;
    settings.stop = stop.get_token();
    client::Agent agent(settings);
    // The stop comes while the exchange is under way: once the site has the request, and for an
    // answer whose head arrives, once the body is being read.
    std::atomic<bool> reading = false;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
      EXPECT_TRUE(test::wait_until([&] { return site.requests().size() > asked; })) << c.path;
      if (c.head_arrives) {
        EXPECT_TRUE(test::wait_until([&] { return reading.load(); })) << c.path;
      }
      stopped = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto answer = agent.get(site.origin() + c.path);
    EXPECT_EQ(bool(answer), c.head_arrives) << c.path;
    if (answer) {
      reading = true;
      EXPECT_FALSE(read_all(answer->body())) << c.path;
    }
    auto ended = std::chrono::steady_clock::now();
    stopper.join();
    // At once after the stop, not at the end of the 30 s stall.
    EXPECT_LT(ended - stopped, 10s) << c.path;
    EXPECT_FALSE(client::get(agent, "/stall")) << c.path;
    asked = site.requests().size();
  }
  EXPECT_EQ(asked, 2u);  // the requests after the stop never left
}

}  // namespace
