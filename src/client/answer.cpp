/*
 * Turns each failure of a request to the site, whether before its head arrived, by its status or
 * while its body is read, into one text for the user.
 */
#include "client/answer.hpp"

#include "client/site.hpp"

namespace client {

std::expected<Answer, std::string> get(Agent& agent, std::string_view path) {
  auto answer = agent.get(site() + std::string(path));
  if (!answer) {
    const TransportError& error = answer.error();
    return std::unexpected(std::string(error.too_slow     ? TOO_SLOW
                                       : error.unreadable ? UNREADABLE
                                                          : OFFLINE));
  }
  // Redirects with a Location were already followed inside the agent, so a 304 without one passes
  // here as an answer.
  if (answer->status() >= 400) return std::unexpected(status_text(answer->status()));
  return std::move(*answer);
}

std::string reading_text(const Answer& answer, const json::ReadError& error) {
  // The flags say why the body failed; source_failed must hold too, so that a JSON syntax error
  // keeps its own message.
  if (error.source_failed && answer.too_slow()) return std::string(TOO_SLOW);
  // Only the time-out goes bare; a connection that broke inside the body is a reading failure
  // like any other.
  if (error.source_failed && answer.timed_out()) return error.message;
  return "Failed to read JSON: " + error.message;
}

std::expected<common::Json, std::string> read_json_answer(Answer& answer) {
  auto read = json::read_json_stream(answer.body());
  if (!read) return std::unexpected(reading_text(answer, read.error()));
  return std::move(*read);
}

}  // namespace client
