// The tests' fake site (tests/fake_site/fake_site.py): a real HTTP/1.1 server on 127.0.0.1,
// scripted per test, that records everything it receives.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace test {

// Starts the site on a free port; stops it when destroyed. One thread at a time.
class FakeSite {
 public:
  FakeSite();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // Scripts the answers (one answer object, or a list used in turn, the last repeating) to
  // `method` requests for `target`, path and query exactly as sent. The answer keys are those of
  // fake_site.py: status, headers, body, length, chunked, close, drop, stall_head, hold,
  // stall_body, truncate, raw, slow_read.
  void route(std::string_view method, std::string_view target, common::Json answers);
  // The same for every request to `path`, whatever its query.
  void route_path(std::string_view method, std::string_view path, common::Json answers);

  // Everything received so far, in order (request_line, headers, conn, body_b64, multipart...).
  common::Json requests();
  // Forgets the routes and the requests; answers with `hold` wait again.
  void reset();
  // Lets the answers with `hold` go: those waiting now, and every later one until reset().
  void release();

  // Sends one command and gives its reply.
  common::Json command(const common::Json& command);

 private:
  common::Json read_reply();

  pid_t pid_ = -1;
  int to_site_ = -1;    // the site's standard input
  int from_site_ = -1;  // its standard output
  std::string pending_;
  int port_ = 0;
};

// A port of 127.0.0.1 where nothing listens: bound by this process for its whole life and never
// listened on, so a connection is refused and no other process can take the port meanwhile.
int closed_port();

// The bytes of base64 `text`.
std::string from_base64(std::string_view text);

// A JSON answer object for FakeSite::route: status `status` with `body`.
common::Json answer(int status, std::string_view body = {});

}  // namespace test
