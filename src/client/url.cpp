// A URL parser that follows the WHATWG URL Standard's state machine for the special schemes http
// and https: leading and trailing blanks and control characters trimmed, tabs and line breaks
// dropped, backslashes taken as slashes, the host percent-decoded, mapped to ASCII and
// lower-cased (numbers read as IPv4 addresses), dot segments resolved, the characters the
// standard names percent-encoded, the fragment cut.
#include "client/url.hpp"

#include <cstddef>
#include <utility>

#include "client/ascii.hpp"
#include "client/host.hpp"
#include "common/utf8.hpp"

namespace client {

namespace {

using namespace ascii;

bool is_slash(int c) { return c == '/' || c == '\\'; }  // special schemes take both

// Appends `b` as "%XY", in capital hex.
void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[b >> 4];
  out += HEX[b & 15];
}

// Percent-encode sets: the C0 controls and everything above '~', and the listed characters.
constexpr std::string_view PATH_SET = " \"#<>?^`{}";
constexpr std::string_view SPECIAL_QUERY_SET = " \"#<>'";

// Whether byte `b` is in the percent-encode set `set`.
bool in_set(unsigned char b, std::string_view set) {
  return b < 0x20 || b > 0x7E || set.find(static_cast<char>(b)) != std::string_view::npos;
}

// Whether a path segment is "." or "..", which the standard also takes percent-encoded.
bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// The port that the URL leaves out for `scheme`.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Removes leading and trailing C0 controls and spaces, and every tab and line break.
std::string preprocess(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return common::lossy_utf8(out);
}

// The states of the standard's machine that an http or https URL passes through.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
};

// What a state tells the loop: read on, fail, or stop with the URL as it stands (at a fragment,
// which is never kept).
enum class Step { go_on, fail, done };

// One run of the state machine over the preprocessed input. The states are handled in four
// groups, a function each: the scheme, a reference relative to the base, the authority (host and
// port), the path and the query. A state may step the position back to have the next state read
// the same character again. One use.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Runs the machine to the end of the input.
  std::optional<Url> run();

 private:
  // The character at `i`, or END outside the input.
  int at(ptrdiff_t i) const {
    return i >= 0 && i < static_cast<ptrdiff_t>(input_.size())
               ? static_cast<int>(static_cast<unsigned char>(input_[i]))
               : END;
  }
  bool next_is(char c) const { return at(i_ + 1) == c; }
  void shorten_path() {
    if (!url_.path.empty()) url_.path.pop_back();
  }

  Step scheme_states(int c);
  Step relative_states(int c);
  Step authority_states(int c);
  Step path_states(int c);

  const std::string input_;
  const Url* const base_;
  ptrdiff_t i_ = 0;  // the position read
  Url url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
};

std::optional<Url> Parser::run() {
  const auto n = static_cast<ptrdiff_t>(input_.size());
  for (i_ = 0;; ++i_) {
    const int c = at(i_);
    Step step = Step::go_on;
    switch (state_) {
      case State::scheme_start:
      case State::scheme:
      case State::no_scheme:
        step = scheme_states(c);
        break;
      case State::special_relative_or_authority:
      case State::relative:
      case State::relative_slash:
        step = relative_states(c);
        break;
      case State::special_authority_slashes:
      case State::special_authority_ignore_slashes:
      case State::authority:
      case State::host:
      case State::port:
        step = authority_states(c);
        break;
      case State::path_start:
      case State::path:
      case State::query:
        step = path_states(c);
        break;
    }
    if (step == Step::fail) return std::nullopt;
    if (step == Step::done) return std::move(url_);
    // At the end of the input unless a state stepped back to look at it again.
    if (c == END && i_ >= n) break;
  }
  return std::move(url_);
}

// The scheme: http or https, else a reference relative to the base (which then must be given).
Step Parser::scheme_states(int c) {
  switch (state_) {
    case State::scheme_start:
      if (is_alpha(c)) {
        buffer_ += lower(static_cast<char>(c));
        state_ = State::scheme;
      } else {
        state_ = State::no_scheme;
        --i_;
      }
      break;

    case State::scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += lower(static_cast<char>(c));
      } else if (c == ':') {
        if (buffer_ != "http" && buffer_ != "https") return Step::fail;
        url_.scheme = buffer_;
        buffer_.clear();
        state_ = base_ && base_->scheme == url_.scheme ? State::special_relative_or_authority
                                                       : State::special_authority_slashes;
      } else {
        buffer_.clear();
        state_ = State::no_scheme;
        i_ = -1;
      }
      break;

    default:  // State::no_scheme
      if (!base_) return Step::fail;
      state_ = State::relative;
      --i_;
      break;
  }
  return Step::go_on;
}

// A reference relative to the base: what it does not give is taken from the base.
Step Parser::relative_states(int c) {
  switch (state_) {
    case State::special_relative_or_authority:
      if (c == '/' && next_is('/')) {
        state_ = State::special_authority_ignore_slashes;
        ++i_;
      } else {
        state_ = State::relative;
        --i_;
      }
      break;

    case State::relative:
      url_.scheme = base_->scheme;
      if (is_slash(c)) {
        state_ = State::relative_slash;
      } else {
        url_.host = base_->host;
        url_.port = base_->port;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (c == '#') {
          return Step::done;
        } else if (c != END) {
          url_.query.reset();
          shorten_path();
          state_ = State::path;
          --i_;
        }
      }
      break;

    default:  // State::relative_slash
      if (is_slash(c)) {
        state_ = State::special_authority_ignore_slashes;
      } else {
        url_.host = base_->host;
        url_.port = base_->port;
        state_ = State::path;
        --i_;
      }
      break;
  }
  return Step::go_on;
}

// The authority: the slashes before it, the userinfo (read past and dropped), the host and the
// port.
Step Parser::authority_states(int c) {
  switch (state_) {
    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      if (c == '/' && next_is('/')) {
        ++i_;
      } else {
        --i_;
      }
      break;

    case State::special_authority_ignore_slashes:
      if (!is_slash(c)) {
        state_ = State::authority;
        --i_;
      }
      break;

    case State::authority:
      if (c == '@') {
        // Userinfo: read past and dropped.
        at_sign_seen_ = true;
        buffer_.clear();
      } else if (c == END || is_slash(c) || c == '?' || c == '#') {
        if (at_sign_seen_ && buffer_.empty()) return Step::fail;
        i_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::host:
      if ((c == ':' && !inside_brackets_) || c == END || is_slash(c) || c == '?' || c == '#') {
        if (buffer_.empty()) return Step::fail;
        auto host = parse_host(buffer_);
        if (!host) return Step::fail;
        url_.host = *host;
        buffer_.clear();
        if (c == ':') {
          state_ = State::port;
        } else {
          state_ = State::path_start;
          --i_;
        }
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      break;

    default:  // State::port
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == END || is_slash(c) || c == '?' || c == '#') {
        if (!buffer_.empty()) {
          size_t first = buffer_.find_first_not_of('0');
          std::string digits = first == std::string::npos ? "0" : buffer_.substr(first);
          if (digits.size() > 5 || std::stoi(digits) > 65535) return Step::fail;
          int port = std::stoi(digits);
          if (port == default_port(url_.scheme)) {
            url_.port.reset();
          } else {
            url_.port = port;
          }
          buffer_.clear();
        }
        state_ = State::path_start;
        --i_;
      } else {
        return Step::fail;
      }
      break;
  }
  return Step::go_on;
}

// The path, its dot segments resolved as they end, then the query; a fragment ends the parse.
Step Parser::path_states(int c) {
  switch (state_) {
    case State::path_start:
      state_ = State::path;
      if (!is_slash(c)) --i_;
      break;

    case State::path:
      if (c == END || is_slash(c) || c == '?' || c == '#') {
        if (double_dot(buffer_)) {
          shorten_path();
          if (!is_slash(c)) url_.path.emplace_back();
        } else if (single_dot(buffer_)) {
          if (!is_slash(c)) url_.path.emplace_back();
        } else {
          url_.path.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (c == '#') {
          return Step::done;
        }
      } else if (in_set(static_cast<unsigned char>(c), PATH_SET)) {
        percent_encode_byte(buffer_, static_cast<unsigned char>(c));
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    default:  // State::query
      if (c == '#' || c == END) {
        for (unsigned char b : buffer_) {
          if (in_set(b, SPECIAL_QUERY_SET)) {
            percent_encode_byte(*url_.query, b);
          } else {
            *url_.query += static_cast<char>(b);
          }
        }
        buffer_.clear();
        return Step::done;
      }
      buffer_ += static_cast<char>(c);
      break;
  }
  return Step::go_on;
}

}  // namespace

std::string Url::target() const {
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  if (path.empty()) out = "/";
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + target();
}

std::optional<Url> parse_url(std::string_view text, const Url* base) {
  return Parser(preprocess(text), base).run();
}

}  // namespace client
