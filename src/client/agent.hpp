// The HTTP client that talks to the site: HTTP/1.1 over plain TCP or TLS, no proxy, redirects
// followed by this code, answers streamed as they arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_source.hpp"
#include "common/version.hpp"

namespace client {

struct AgentSettings {
  // Time to establish the connection.
  std::chrono::milliseconds connect_timeout{6'000};
  // The longest wait for the next byte, counted afresh at every byte that arrives or leaves (the
  // request's body included) and at every read of the body: a slow answer that keeps arriving
  // never times out, and a request that moves no byte for this long ends.
  std::chrono::milliseconds read_timeout{60'000};
  // The floor on the transfer rate: a request that moves fewer than `floor_bytes` (arriving and
  // leaving together) in `floor_time` of waiting for the site ends with TOO_SLOW. The time counts
  // only while the client waits for the site, from the moment the connection is up: a reader that
  // takes its time between reads, or the connect, never makes a request too slow. This ends the
  // site that keeps the read time-out away by trickling a byte now and then.
  uint64_t floor_bytes = 1024;
  std::chrono::milliseconds floor_time{60'000};
  // Once stop is requested (the program is closing), the exchange under way is abandoned at once,
  // as a transport failure, and so is every later one; but see answer_grace.
  std::stop_token stop{};
  // How long an exchange whose request has left whole (its body included) still waits for its
  // answer after stop is requested, so that a post the site has received is not taken for one
  // that never reached it. Zero: no wait.
  std::chrono::milliseconds answer_grace{0};
  // Work of the caller's own for the time the site keeps it waiting: called on the client's
  // thread once an exchange has waited `idle_after` for the site without a byte arriving, at most
  // once in each such wait. The time it takes counts neither towards the read time-out nor towards
  // the rate floor. It must not use this client.
  std::function<void()> on_idle{};
  std::chrono::milliseconds idle_after{250};
};

// The user agent sent with every request; it ends in the application's version.
inline constexpr std::string_view USER_AGENT = "velmorin-desktop/" VELMORIN_VERSION;

// The body's failure text when the read time-out strikes while the body is being read.
inline constexpr std::string_view READ_TIMEOUT = "timed out reading response";

// What the user sees when a request ends below the floor on its transfer rate: the head's failure
// text, and the body's.
inline constexpr std::string_view TOO_SLOW = "האתר עונה לאט מדי.";

// No answer came: the URL does not parse or is not http or https, the host was not found, the
// connection or the TLS handshake failed, the connect or read time-out struck before the whole
// head had arrived, the head was malformed (two different Content-Length values, data after a
// 101 answer among other things) or larger than libcurl reads (300 KB), or a fifth redirect answer
// came. `detail` says which (for tests and diagnostics); users see one fixed text for each kind.
struct TransportError {
  std::string detail;
  // The request moved too few bytes in the floor's time (`detail` is then TOO_SLOW).
  bool too_slow = false;
  // The site began an answer (its status line came) whose head could not be read: malformed, too
  // large, or cut off. Not a missing connection.
  bool unreadable = false;
};

struct Transfer;

// An answer whose status line and headers have arrived. Its body streams from the connection of
// the Agent that made it: an Answer must not outlive its Agent, and the Agent's next request ends
// it (its body then fails). One thread at a time.
class Answer {
 public:
  long status() const { return status_; }
  // The value of the first header called `name` (in any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The body, read as it arrives; never held whole. Its read time-out fails with READ_TIMEOUT,
  // a broken or malformed body with the client's text for it.
  common::ByteSource& body() { return body_; }
  // True once the body has failed because the read time-out struck.
  bool timed_out() const;
  // True once the body has failed because the transfer fell below the rate floor.
  bool too_slow() const;

 private:
  friend class Agent;
  class Body : public common::ByteSource {
   public:
    std::expected<size_t, std::string> read(char* buffer, size_t size) override;
    Transfer* transfer = nullptr;
    uint64_t generation = 0;
  };

  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  Body body_;
};

// One client: made by one operation for all its requests, which share its kept-alive connection.
// Nothing is shared between clients. One thread at a time.
class Agent {
 public:
  explicit Agent(AgentSettings settings = {});
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // GET `url` with the headers Host, User-Agent and Accept "*/*" and nothing else. Redirect
  // answers (status 300 to 398 with a Location header) are followed, four at most; a fifth is a
  // transport error. A redirect status without Location is the answer itself.
  std::expected<Answer, TransportError> get(std::string_view url);

  // POST `body`, sent whole with its Content-Length, to `url`. `headers` ("name: value") are added
  // to Host and User-Agent and replace a default of the same name (Accept). A redirect answer is
  // not followed: it is the answer.
  std::expected<Answer, TransportError> post(std::string_view url,
                                             const std::vector<std::string>& headers,
                                             std::string body);

 private:
  static Answer current_answer(Transfer& transfer);
  std::unique_ptr<Transfer> transfer_;
};

// A new client with the product's settings: connect time-out 6 s, read time-out 60 s, a floor of
// 1,024 bytes in 60 s.
Agent agent();

}  // namespace client
