// The site's answers: a GET to the site with the mapping of failures that the synchronisation,
// the body download, the outbox and the site search share, and the reading of the JSON document
// an answer carries into a record or a free value (with the JSON record reader).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "client/agent.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"

namespace client {

// Sends a GET of the site's origin followed directly by `path` (a slash first, maybe a query)
// through `agent`. A transport error gives OFFLINE, TOO_SLOW when the request fell below the
// rate floor, or UNREADABLE when the answer's head could not be read; a final status of 400 or
// above gives
// status_text (the body is not read); any other status gives the answer, whose body is the
// document to read.
std::expected<Answer, std::string> get(Agent& agent, std::string_view path);

// The text of an answer whose document could not be read: "Failed to read JSON: " and the
// reader's message, or, when the read time-out struck, the time-out text alone (with its
// position when it struck inside the value), or, when the transfer fell below the rate floor,
// TOO_SLOW alone.
std::string reading_text(const Answer& answer, const json::ReadError& error);

// Reads the answer's body, as it arrives, as exactly one document of record type T (white space
// may follow it). Fails with reading_text.
template <class T>
std::expected<T, std::string> read_answer(Answer& answer) {
  auto read = json::read_stream<T>(answer.body());
  if (!read) return std::unexpected(reading_text(answer, read.error()));
  return std::move(*read);
}

// The same for any one JSON value.
std::expected<common::Json, std::string> read_json_answer(Answer& answer);

// What the synchronisation and the body download put before the reading text (isolated,
// common::isolated) of an answer that is not the record they asked for.
inline constexpr std::string_view UNEXPECTED_ANSWER = "תשובה לא צפויה מהאתר: ";

// Sends a GET of `path` through `agent` and reads its answer as record T: the failures of get(),
// TOO_SLOW when the body fell below the rate floor (a slow site, not a wrong answer), or
// UNEXPECTED_ANSWER followed by the reading text.
template <class T>
std::expected<T, std::string> get_record(Agent& agent, std::string_view path) {
  auto answer = get(agent, path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto record = read_answer<T>(*answer);
  if (!record && answer->too_slow()) return std::unexpected(std::move(record.error()));
  if (!record)
    return std::unexpected(std::string(UNEXPECTED_ANSWER) + common::isolated(record.error()));
  return record;
}

}  // namespace client
