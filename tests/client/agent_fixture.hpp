// What the agent's tests share: readers of an answer, a listener that never accepts, the fixture.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>

#include "client/agent.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"

namespace agent_test {

using namespace std::chrono_literals;
using common::Json;

// Reads a body to its end in small pieces, as a reader pulling from the stream would.
inline std::expected<std::string, std::string> read_all(common::ByteSource& source,
                                                        size_t piece = 1000) {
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
inline std::string outcome(std::expected<client::Answer, client::TransportError>& answer) {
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

// The three headers every GET sends, as the fake site records them.
inline Json three_headers(const test::FakeSite& site) {
  return Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(site.port())}),
                      Json::array({"User-Agent", "velmorin-desktop/0.1.2"}),
                      Json::array({"Accept", "*/*"})});
}

// A fake site named by VELMORIN_SITE, and settings for the two kinds of test.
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

}  // namespace agent_test
