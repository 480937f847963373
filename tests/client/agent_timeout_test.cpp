// The site client's time-outs and its stop: what ends an exchange that does not move, and what
// does not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/agent.hpp"
#include "client/agent_fixture.hpp"
#include "client/answer.hpp"
#include "support/wait.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace agent_test;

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

// Whether a connection from here to `port` of 127.0.0.1 is still opening after its SYN went
// unanswered `times` times: its socket is in SYN_SENT, retransmitted that often or more (read
// from /proc/net/tcp, where 127.0.0.1 reads 0100007F).
bool syn_retransmitted(int port, unsigned long times) {
  std::ifstream table("/proc/net/tcp");
  char peer_wanted[16];
  std::snprintf(peer_wanted, sizeof peer_wanted, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits;
    if (peer == peer_wanted && state == "02" && std::stoul(retransmits, nullptr, 16) >= times) {
      return true;
    }
  }
  return false;
}

// The read time-out counts from the moment the connection is up: a connection that comes up later
// than the read time-out would strike, followed by an answer at once, is an answer. The listener's
// queue is full, so the kernel drops the client's SYN; once it has been sent twice again (1 s,
// then 2 s more: the kernel's timer, not the machine's load, sets that), the queue is emptied and
// the next one is taken. The read time-out lies between: below those 3 s, and far above the
// moment that the answer takes once the connection is up.
TEST_F(AgentTest, SlowConnectIsNoReadTimeout) {
  constexpr auto read_timeout = 2000ms;
  Listener listener(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(
      ::connect(filler, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr),
      0);
  test::Watchdog watchdog(60s, "a connection that comes up late");
  std::atomic<bool> client_done = false;
  std::thread late_site([&] {
    test::wait_until(
        [&] { return client_done || syn_retransmitted(ntohs(listener.addr.sin_port), 2); });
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
  client::Agent agent({30'000ms, read_timeout});
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.get(listener.origin() + "/");
  auto body = outcome(answer);
  auto took = std::chrono::steady_clock::now() - start;
  // A client that gave up early (a read time-out counted from the start) has left the late site
  // waiting for it: the shut listener ends its wait.
  client_done = true;
  ::shutdown(listener.fd, SHUT_RDWR);
  late_site.join();
  ::close(filler);
  EXPECT_EQ(body, "ok");
  EXPECT_GT(took, read_timeout);  // the connection came up after the read time-out
}

// Bytes that leave count as bytes that arrive: a large post that the site reads slowly, for longer
// in all than the read time-out and than the rate floor's time, is neither a time-out nor too slow
// while its bytes move, though none arrives.
TEST_F(AgentTest, SlowlyReadUploadIsNoTimeout) {
  site.route("POST", "/send", Json{{"slow_read", 3}, {"status", 200}, {"body", "{}"}});
  test::Watchdog watchdog(60s, "a post the site reads slowly");
  client::Agent agent({1000ms, 1500ms, 1024, 1000ms});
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
// strikes as it does for any other wait. Its text tells it from any other failure; the time it
// takes (seconds on a loaded machine, as the 64 MB go into the socket) is bounded only far above,
// below the watchdog that catches a post that never ends.
TEST_F(AgentTest, StalledUploadTimesOut) {
  Listener listener(4);  // the kernel completes the handshake; nobody reads
  test::Watchdog watchdog(120s, "a post nobody reads");
  client::Agent agent(quick);
  auto start = std::chrono::steady_clock::now();
  auto answer = agent.post(listener.origin() + "/send", {}, std::string(64 << 20, 'u'));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail, "timed out waiting for the answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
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

// A reader that takes its time does not make the client time out nor fall below the rate floor:
// both clocks wait for reads.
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
    // The lag is longer than the read time-out and the floor's time; 20 bytes in all are far
    // below the floor.
    client::Agent agent({1000ms, 1500ms, 1024, 1500ms});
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
    EXPECT_FALSE(answer->too_slow()) << c.name;
  }
}

// The caller's own work while the site keeps it waiting: called once in a wait for the head and
// once in a wait inside the body (each time it is what lets the held answer go on); the time it
// takes, longer than the read time-out and the floor's time, counts towards neither.
TEST_F(AgentTest, IdleTimeIsTheCallersOwn) {
  struct Case {
    std::string name;
    Json answer;
  };
  const Case cases[] = {
      {"held head", Json{{"hold", true}, {"body", "held"}}},
      {"held body", Json{{"body", "0123456789"}, {"stall_body", {{"after", 4}, {"hold", true}}}}},
  };
  for (const auto& c : cases) {
    site.reset();
    site.route("GET", "/i", c.answer);
    int calls = 0;
    client::AgentSettings settings{1000ms, 1000ms, 1024, 1000ms};
    settings.idle_after = 100ms;
    settings.on_idle = [&] {
      ++calls;
      std::this_thread::sleep_for(2500ms);  // the caller's work, longer than both clocks
      site.release();
    };
    client::Agent agent(settings);
    auto answer = agent.get(site.origin() + "/i");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().detail;
    auto body = read_all(answer->body());
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    EXPECT_EQ(*body, c.answer["body"].get<std::string>()) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
  }
}

// The rate floor ends what the read time-out never does: a site that trickles a byte now and
// then, in the head or in the body, ends with TOO_SLOW once a window of the floor's time has
// moved too few bytes, long before the answer would end. A site that keeps above the floor is
// read to its end, however long the whole answer takes.
TEST_F(AgentTest, RateFloor) {
  // A byte every 200 ms: 10 bytes in the floor's 2 s, a tenth of its 100 bytes; each gap far
  // within the read time-out. 2,000 bytes at that pace would take 400 s; the body is a JSON
  // document, read on as it comes.
  const Json trickle = {{"bytes", 1}, {"seconds", 0.2}};
  std::string slow_body = "[0";
  for (int i = 0; i < 999; ++i) slow_body += ",0";
  slow_body += "]";
  const std::string slow_head =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2000, 'p') + "\r\nContent-Length: 2\r\n\r\nok";
  // 100 bytes every 50 ms: 20 times the floor, 1.5 s in all.
  const std::string steady_body(3000, 'y');
  struct Case {
    std::string name;
    Json answer;
    std::string want;
  };
  const Case cases[] = {
      {"trickling body", Json{{"body", slow_body}, {"drip", trickle}},
       "the body failed: " + std::string(client::TOO_SLOW)},
      {"trickling head", Json{{"raw", slow_head}, {"drip", trickle}},
       "no answer: " + std::string(client::TOO_SLOW)},
      {"steady body", Json{{"body", steady_body}, {"drip", {{"bytes", 100}, {"seconds", 0.05}}}},
       steady_body},
  };
  test::Watchdog watchdog(120s, "a site that trickles");
  for (const auto& c : cases) {
    site.route("GET", "/t", c.answer);
    client::Agent agent({10'000ms, 10'000ms, 100, 2000ms});
    auto start = std::chrono::steady_clock::now();
    auto answer = agent.get(site.origin() + "/t");
    EXPECT_EQ(answer ? false : answer.error().too_slow, c.name == "trickling head") << c.name;
    bool arrived = bool(answer);
    auto got = outcome(answer);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.want) << c.name;
    if (arrived) {
      EXPECT_EQ(answer->too_slow(), c.want != steady_body) << c.name;
    }
    EXPECT_LT(took, 30s) << c.name;  // the floor's 2 s, on a loaded machine; not the 400 s
    // What the user reads, from the head or from the reading of the body: the site is slow, not
    // unreachable, and its answer is not wrong.
    if (c.want != steady_body) {
      auto again = client::get(agent, "/t");
      auto text = again ? client::read_json_answer(*again).error() : again.error();
      EXPECT_EQ(text, client::TOO_SLOW) << c.name;
    }
  }
}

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
