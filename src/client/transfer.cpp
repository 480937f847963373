// The site client on libcurl's multi interface. One easy handle and one multi handle per Agent:
// the multi handle owns the connection cache, so an Agent's requests share its kept-alive
// connection and two Agents never share one. The multi interface lets the body be pulled as it
// arrives: the write callback fills a bounded buffer and pauses the transfer when it is full, and
// Body::read drives the transfer only while the buffer is empty.
//
// The transfer moves only inside pump(), and whoever pumps is waiting for bytes: pump() first
// resumes a paused transfer (a paused transfer brings nothing, so waiting on it would be waiting
// for ever), and its read time-out clock runs from the moment the connection is up. The clock is
// kept here, not by libcurl, whose low-speed limit is a throughput floor: it restarts at every
// byte that arrives or leaves (head, body, upload progress) and at every read of the body, so a
// slow reader, which does not pump between its reads, is never timed out, and no request lives
// longer than the time-out without a byte.
//
// The rate floor keeps a clock of its own for the same reason: it counts only the time spent in
// pump(), waiting for the site, and the bytes that arrived or left meanwhile, in windows of the
// floor's time. libcurl's low-speed check would also count the time a reader spends between its
// reads, and end a healthy answer whose reader is busy.
#include "client/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace client {

namespace {

constexpr size_t BUFFER_CAP = 64 * 1024;      // the body bytes held before the transfer pauses
constexpr size_t REDIRECT_DRAIN = 64 * 1024;  // a redirect body longer than this closes the link

// libcurl's global state, set up once for the process before the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether `a` and `b` are the same in any letter case (header names).
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// `s` without the blanks around a header value, and the line end after it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::string> find_header(const Head& head, std::string_view name) {
  for (const auto& [key, value] : head) {
    if (equals_ignore_case(key, name)) return value;
  }
  return std::nullopt;
}

Transfer::Transfer(AgentSettings s) : settings(s) {
  global_init();
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (!multi || !easy) throw std::bad_alloc();
  configure();
  wake.emplace(settings.stop, Wake{multi});
}

Transfer::~Transfer() {
  wake.reset();  // before the multi handle it wakes goes
  detach();
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

// libcurl reads its callbacks' data through `this`: a Transfer never moves.
void Transfer::configure() {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // ignore http_proxy, ALL_PROXY, ...
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void Transfer::detach() {
  if (attached) curl_multi_remove_handle(multi, easy);
  attached = false;
}

// Every field of the last exchange is reset, and the generation moves on so that its Answer
// reads no more.
void Transfer::start(const Url& url) {
  detach();
  ++generation;
  done = false;
  result = CURLE_OK;
  head_started = false;
  head_done = false;
  status = 0;
  head.clear();
  length.reset();
  malformed.clear();
  buffer.clear();
  offset = 0;
  paused = false;
  discard = false;
  discarded = 0;
  connected = false;
  uploaded = 0;
  sent_whole = false;
  stop_seen.reset();
  idled.reset();
  timed_out = false;
  floor_waited = {};
  floor_moved = 0;
  too_slow = false;
  errbuf[0] = 0;
  last_activity = Clock::now();

  std::string href = url.href();
  std::string target = url.target();
  curl_easy_setopt(easy, CURLOPT_URL, href.c_str());
  // The request line carries the target exactly as parsed, whatever libcurl would make of it.
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
  curl_multi_add_handle(multi, easy);
  attached = true;
}

// The read time-out is checked only once the connection is up: until then the connect time-out
// (libcurl's own) holds.
void Transfer::pump() {
  // A stop request ends the exchange as the progress callback's abort does, also between two
  // callbacks and before a request has begun.
  if (abandon()) {
    detach();
    done = true;
    result = CURLE_ABORTED_BY_CALLBACK;
    return;
  }
  const Clock::time_point began = Clock::now();
  uint64_t before = arrivals;
  if (paused) {
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver the held bytes at once
  }
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      done = true;
      result = msg->data.result;
    }
  }
  if (done) return;
  if (arrivals != before) {
    check_floor(Clock::now() - began);
    return;
  }
  auto wait = std::chrono::milliseconds(1000);
  if (connected) {
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_activity + settings.read_timeout - Clock::now());
    if (left_ms.count() <= 0) {
      timed_out = true;
      detach();
      return;
    }
    wait = std::min(wait, left_ms);
    wait = std::min(
        wait, std::chrono::ceil<std::chrono::milliseconds>(settings.floor_time - floor_waited));
  }
  if (stop_seen) {  // waiting for the answer of a request that has left whole
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                              *stop_seen + settings.answer_grace - Clock::now()));
  }
  if (settings.on_idle && idled != last_activity) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                              last_activity + settings.idle_after - Clock::now()));
  }
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
  check_floor(Clock::now() - began);
  if (!done && !given_up()) use_idle_time();
}

void Transfer::use_idle_time() {
  if (!settings.on_idle || idled == last_activity) return;
  const Clock::time_point now = Clock::now();
  if (now - last_activity < settings.idle_after) return;
  settings.on_idle();
  last_activity += Clock::now() - now;
  idled = last_activity;
}

// Windows of the floor's time follow one another; each must move the floor's bytes. Before the
// connection is up the connect time-out holds, and a finished exchange is never too slow.
void Transfer::check_floor(Clock::duration waited) {
  if (!connected || done) return;
  floor_waited += waited;
  if (floor_waited < settings.floor_time) return;
  if (floor_moved < settings.floor_bytes) {
    too_slow = true;
    detach();
    return;
  }
  floor_waited = {};
  floor_moved = 0;
}

bool Transfer::abandon() {
  if (!settings.stop.stop_requested()) return false;
  if (!sent_whole || settings.answer_grace <= std::chrono::milliseconds::zero()) return true;
  if (!stop_seen) stop_seen = Clock::now();
  return Clock::now() - *stop_seen >= settings.answer_grace;
}

std::optional<TransportError> Transfer::await_head() {
  while (!head_done && !done && !given_up()) pump();
  if (head_done) return std::nullopt;
  if (timed_out) return TransportError{"timed out waiting for the answer"};
  if (too_slow) return TransportError{std::string(TOO_SLOW), true};
  return TransportError{failure_text(), false, head_started};
}

// The bytes that came with the head may already fill the buffer and have paused the transfer:
// they count as drained.
void Transfer::drain() {
  discard = true;
  discarded = buffer.size() - offset;
  buffer.clear();
  offset = 0;
  while (!done && !given_up() && discarded <= REDIRECT_DRAIN) pump();
  if (!done) detach();
}

std::string Transfer::failure_text() const {
  if (!malformed.empty()) return malformed;
  if (errbuf[0]) return errbuf;
  return curl_easy_strerror(result);
}

std::expected<size_t, std::string> Transfer::read(uint64_t gen, char* out, size_t size) {
  if (gen != generation) return std::unexpected(std::string("the answer was abandoned"));
  last_activity = Clock::now();  // each read waits the whole read time-out at most
  while (offset == buffer.size()) {
    buffer.clear();
    offset = 0;
    if (timed_out) return std::unexpected(std::string(READ_TIMEOUT));
    if (too_slow) return std::unexpected(std::string(TOO_SLOW));
    if (done) {
      if (result == CURLE_OK) return 0;
      return std::unexpected(failure_text());
    }
    pump();
  }
  size_t n = std::min(size, buffer.size() - offset);
  std::memcpy(out, buffer.data() + offset, n);
  offset += n;
  return n;
}

bool Transfer::agree_on_length(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view one = trim(value.substr(0, comma));
    if (!length) {
      length = std::string(one);
    } else if (one != *length) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Each line of the head as it arrives: a status line starts a head anew, the blank line ends it
// (an informational answer's head is dropped), a folded line joins the field before it.
size_t Transfer::on_header(char* data, size_t, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->last_activity = Clock::now();
  ++t->arrivals;
  t->floor_moved += n;
  if (t->head_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->head_started = true;
    t->head.clear();  // a new head: the first, or the one after an informational answer
    t->length.reset();
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {
      t->status = code;
      t->head_done = true;
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->head.empty()) t->head.back().second += " " + std::string(trim(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim(line.substr(colon + 1))));
    if (equals_ignore_case(t->head.back().first, "content-length") &&
        !t->agree_on_length(t->head.back().second)) {
      t->malformed = "malformed head: two different Content-Length values";
      return 0;  // stops the transfer
    }
  }
  return n;
}

// Body bytes: buffered up to BUFFER_CAP, then the transfer pauses until the reader takes them.
size_t Transfer::on_body(char* data, size_t, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->last_activity = Clock::now();
  ++t->arrivals;
  if (!t->head_done) {
    // Only data after a 101 gets here: libcurl takes what follows a switch of protocol as the
    // body, but no request asked for one, so a head must stand there.
    t->malformed = "malformed head: data after an informational answer";
    return 0;  // stops the transfer
  }
  if (t->discard) {
    t->discarded += n;
    t->floor_moved += n;
    return n;
  }
  if (t->buffer.size() - t->offset >= BUFFER_CAP) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again on resuming
  }
  t->buffer.append(data, n);
  t->floor_moved += n;
  return n;
}

// The connection is up and the request about to leave: the read time-out's clock starts.
int Transfer::on_prereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Ends the transfer once stop is requested (see abandon); bytes of the request body that left
// count as activity for the read time-out and as bytes moved for the rate floor, and all of them
// having left is noted.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t ultotal,
                          curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (ulnow > t->uploaded) {  // bytes of the request body left
    t->floor_moved += static_cast<uint64_t>(ulnow - t->uploaded);
    t->uploaded = ulnow;
    t->last_activity = Clock::now();
  }
  if (ultotal > 0 && ulnow >= ultotal) t->sent_whole = true;
  return t->abandon() ? 1 : 0;  // 1: libcurl ends the transfer
}

}  // namespace client
