// The site client's two public faces: the Agent that makes requests, and the Answer whose body
// streams from the Agent's Transfer (transfer.cpp), which drives libcurl.
#include "client/agent.hpp"

#include <curl/curl.h>

#include "client/transfer.hpp"
#include "client/url.hpp"

namespace client {

namespace {

// Redirects that get() follows before giving up: with 4, a chain may take five requests, and a
// fifth redirect in a row is the error.
constexpr int MAX_REDIRECTS = 4;

}  // namespace

std::optional<std::string> Answer::header(std::string_view name) const {
  return find_header(headers_, name);
}

// The Transfer serves one request after another, so its flags describe only the latest. The
// generation check makes an answer from an earlier request report false instead of a later
// request's timeout.
bool Answer::timed_out() const {
  return body_.transfer && body_.transfer->generation == body_.generation &&
         body_.transfer->timed_out;
}

bool Answer::too_slow() const {
  return body_.transfer && body_.transfer->generation == body_.generation &&
         body_.transfer->too_slow;
}

std::expected<size_t, std::string> Answer::Body::read(char* buffer, size_t size) {
  if (!transfer) return std::unexpected(std::string("the answer was abandoned"));
  return transfer->read(generation, buffer, size);
}

Agent::Agent(AgentSettings settings) : transfer_(std::make_unique<Transfer>(settings)) {}
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

// The answer's body only points at `t`, without owning it, so it can be read only while that
// Transfer lives. The generation ties it to this exchange.
Answer Agent::current_answer(Transfer& t) {
  Answer answer;
  answer.status_ = t.status;
  answer.headers_ = t.head;
  answer.body_.transfer = &t;
  answer.body_.generation = t.generation;
  return answer;
}

std::expected<Answer, TransportError> Agent::get(std::string_view url_text) {
  Transfer& t = *transfer_;
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(TransportError{"not an http or https URL"});
  t.detach();  // the old exchange may still point at the old body and header list
  // The handle is reused: this turns it back to GET after an earlier post().
  curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
  // Unset before the list is freed on the next line, so the handle never holds a dangling pointer.
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
  t.headers.reset();
  t.post_body.clear();
  for (int redirects = 0;; ++redirects) {
    t.start(*url);
    if (auto failed = t.await_head()) return std::unexpected(*failed);
    auto location = find_header(t.head, "location");
    // A redirect status without a Location header, such as a plain 304, is an answer like any
    // other.
    if (t.status < 300 || t.status > 398 || !location) break;
    if (redirects == MAX_REDIRECTS) return std::unexpected(TransportError{"too many redirects"});
    // Resolved against the URL of the hop just made, not the one first asked for.
    auto next = parse_url(*location, &*url);
    if (!next) return std::unexpected(TransportError{"redirect to an unusable URL: " + *location});
    t.drain();
    url = std::move(next);
  }
  return current_answer(t);
}

std::expected<Answer, TransportError> Agent::post(std::string_view url_text,
                                                  const std::vector<std::string>& headers,
                                                  std::string body) {
  Transfer& t = *transfer_;
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(TransportError{"not an http or https URL"});
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip before a large body
  t.detach();  // the old exchange may still point at the old body and header list
  t.headers.reset(list);
  t.post_body = std::move(body);
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so they must stay in the Transfer, unchanged, until the
  // exchange is over. The pointer is taken after the move, since moving a short string changes its
  // address.
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.post_body.data());
  // Given explicitly, because libcurl would otherwise measure the body with strlen and cut it at
  // its first zero byte.
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(t.post_body.size()));
  // No redirect loop here, unlike get(): a 3xx head is handed to the caller as the answer.
  t.start(*url);
  if (auto failed = t.await_head()) return std::unexpected(*failed);
  return current_answer(t);
}

Agent agent() { return Agent(); }

}  // namespace client
