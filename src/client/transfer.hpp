// The state of an Agent's connection and of its current exchange, on libcurl's multi interface.
// Internal to the client: agent.cpp is its one user.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/agent.hpp"
#include "client/url.hpp"

namespace client {

// Header fields as they came: names as sent, values trimmed.
using Head = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of `head` called `name` (in any letter case), or none.
std::optional<std::string> find_header(const Head& head, std::string_view name);

// Frees a libcurl header list: the deleter of its unique_ptr.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of an Agent's connection and of its current exchange. Owned by the Agent; Answers
// point into it and check `generation` to know they are still current. One thread at a time.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  AgentSettings settings;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string post_body;  // must live until the transfer ends

  uint64_t generation = 0;
  bool attached = false;  // `easy` is in `multi`
  bool done = false;
  CURLcode result = CURLE_OK;

  // The head of the answer being received: its status line came, and the whole of it.
  bool head_started = false;
  bool head_done = false;
  long status = 0;
  Head head;

  // The value of the head's Content-Length, once one came: a second, different one makes the
  // head malformed (libcurl would take the last).
  std::optional<std::string> length;
  // Why the answer is not HTTP although libcurl took it: set by a callback, which then stops the
  // transfer.
  std::string malformed;

  // The body: bytes from `offset` on in `buffer` are not read yet.
  std::string buffer;
  size_t offset = 0;
  bool paused = false;
  bool discard = false;  // a redirect's body: counted and dropped
  size_t discarded = 0;

  // The read time-out's clock.
  bool connected = false;
  curl_off_t uploaded = 0;
  // The request, its body included, has left whole: from then on a stop waits for the answer up
  // to settings.answer_grace, counted from when this exchange first saw the stop.
  bool sent_whole = false;
  std::optional<Clock::time_point> stop_seen;
  Clock::time_point last_activity{};
  bool timed_out = false;
  uint64_t arrivals = 0;  // callbacks that brought something: head lines, body bytes

  // The start of the wait in which settings.on_idle last ran (last_activity as it then stood).
  std::optional<Clock::time_point> idled;

  // The rate floor's clock: the time waited for the site in the present window, and the bytes
  // that arrived or left in it.
  Clock::duration floor_waited{};
  uint64_t floor_moved = 0;
  bool too_slow = false;

  // Wakes a wait for the socket when stop is requested.
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> wake;

  explicit Transfer(AgentSettings s);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The settings every request of this client shares.
  void configure();
  // Ends the current exchange. A transfer stopped before its end closes its connection.
  void detach();
  // Starts one request; the method and body options are set by the caller.
  void start(const Url& url);
  // One step of the transfer, for a caller that waits for bytes: resume the transfer if it is
  // paused, let libcurl work, and when that brought nothing, wait for the socket (at most until
  // the read time-out would strike). Sets `done`, `timed_out` or `too_slow` when the exchange
  // ends.
  void pump();
  // Counts `waited` of waiting for the site towards the rate floor, and ends the exchange as
  // too slow when a whole window of it moved too few bytes.
  void check_floor(Clock::duration waited);
  // Runs settings.on_idle once the present wait has lasted settings.idle_after, and moves the
  // read time-out's clock on by the time it took.
  void use_idle_time();
  // Whether the exchange has ended without its answer: stopped by a clock.
  bool given_up() const { return timed_out || too_slow; }
  // Whether a stop request ends the exchange now: at once, unless the request has left whole and
  // its answer's grace has not run out.
  bool abandon();
  // Waits for the whole head of the answer. Gives the transport error when none came.
  std::optional<TransportError> await_head();
  // Reads a redirect answer's body to its end so the connection can serve the next request; a
  // long, slow or failing body just costs the connection.
  void drain();
  // Why the exchange failed: the head's fault, else libcurl's own text.
  std::string failure_text() const;
  // Reads the body of the answer of generation `gen` into `out`: what is buffered, else what
  // pumping brings; 0 at its end.
  std::expected<size_t, std::string> read(uint64_t gen, char* out, size_t size);
  // Takes the values of one Content-Length field (a comma-separated list is allowed when its
  // members agree). False when they differ from each other or from an earlier field's.
  bool agree_on_length(std::string_view value);

  // libcurl's callbacks, with the Transfer as their data.
  static size_t on_header(char* data, size_t, size_t n, void* self);
  static size_t on_body(char* data, size_t, size_t n, void* self);
  static int on_prereq(void* self, char*, char*, int, int);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow);
};

}  // namespace client
