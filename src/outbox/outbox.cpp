/*
 * Posts one form to the site and sorts what comes back. try_send weighs the attachments, gets the
 * endpoint from path_for and calls post; post opens a fresh client, has post_request build and
 * send the body, and turns the status into a JSON value or a Fail. try_send then maps that Fail to
 * an Outcome, an error text or none. The size limit is checked in try_send alone, and nothing here
 * touches the database.
 */
#include "outbox/outbox.hpp"

#include <cstdint>
#include <limits>

#include "client/answer.hpp"
#include "client/site.hpp"
#include "json/reader.hpp"
#include "outbox/multipart.hpp"

namespace outbox {

Outcome Outcome::too_large() { return {Rejected{common::Json{{"file", std::string(TOO_LARGE)}}}}; }

common::Record to_json(const Outcome& outcome) {
  common::Record out;
  if (auto* sent = std::get_if<Outcome::Sent>(&outcome.value)) {
    out["status"] = "sent";
    out["answer"] = sent->answer;
  } else if (auto* rejected = std::get_if<Outcome::Rejected>(&outcome.value)) {
    out["status"] = "rejected";
    out["errors"] = rejected->errors;
  } else {
    // Whatever is neither Sent nor Rejected reads as queued, so a new alternative needs its own
    // branch above.
    out["status"] = "queued";
  }
  return out;
}

std::string path_for(std::string_view kind, const common::Json& fields) {
  if (kind != "share") return "/send";
  int64_t id = 0;
  if (fields.is_object()) {
    auto it = fields.find("article");
    if (it != fields.end()) {
      // is_number_integer also holds for unsigned numbers, which get their own range check:
      // 9223372036854775808 does not fit int64_t, so id stays 0 and the path is "/share/0", as for
      // the string "12".
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        id = it->get<int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<uint64_t>() <=
                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        id = static_cast<int64_t>(it->get<uint64_t>());
      }
    }
  }
  return "/share/" + std::to_string(id);
}

std::expected<client::Answer, client::TransportError> post_request(client::Agent& agent,
                                                                   std::string_view path,
                                                                   const common::Json& fields,
                                                                   const std::vector<File>& files) {
  Multipart body = multipart(fields, files);
  // The header must name the same boundary that separates the parts of the body.
  std::vector<std::string> headers = {
      "content-type: multipart/form-data; boundary=" + body.boundary,
      "accept: application/json",
  };
  return agent.post(client::site() + std::string(path), headers, std::move(body.body));
}

std::expected<common::Json, Fail> post(std::string_view path, const common::Json& fields,
                                       const std::vector<File>& files,
                                       const client::AgentSettings& settings) {
  client::Agent agent(settings);
  auto answer = post_request(agent, path, fields, files);
  if (!answer) return std::unexpected(Fail{Fail::Offline{}});
  const long status = answer->status();
  // Tested before the success branch, which would otherwise read a redirect's body as the site's
  // answer. A 302 without Location does go on to that branch.
  if (status >= 300 && status <= 398 && answer->header("location")) {
    return std::unexpected(Fail{Fail::Message{client::status_text(status)}});
  }
  if (status < 400) {
    auto value = client::read_json_answer(*answer);
    if (!value) return std::unexpected(Fail{Fail::Message{value.error()}});
    return std::move(*value);
  }
  if (status != 400) return std::unexpected(Fail{Fail::Message{client::status_text(status)}});

  auto read = json::read_json_stream(answer->body());
  common::Json value = read ? std::move(*read) : common::Json();
  if (value.is_object() && value.contains("errors")) {
    return std::unexpected(Fail{Fail::Rejected{value["errors"]}});
  }
  // Kept under its key because refusal_text in queue.cpp joins the string values of an object:
  // {"error":"x"} gives the reason "x".
  if (value.is_object() && value.contains("error")) {
    return std::unexpected(Fail{Fail::Rejected{common::Json{{"error", value["error"]}}}});
  }
  return std::unexpected(Fail{Fail::Rejected{std::move(value)}});
}

std::expected<std::optional<Outcome>, std::string> try_send(std::string_view kind,
                                                            const common::Json& fields,
                                                            const std::vector<File>& files,
                                                            const client::AgentSettings& settings) {
  uint64_t total = 0;
  for (const auto& file : files) total += file.data.size();
  // Only file contents count, not names, fields or part headers; a total of exactly
  // UPLOAD_LIMIT_BYTES is still posted.
  if (total > UPLOAD_LIMIT_BYTES) return Outcome::too_large();

  auto posted = post(path_for(kind, fields), fields, files, settings);
  if (posted) return Outcome{Outcome::Sent{std::move(*posted)}};
  auto& fail = posted.error().value;
  if (auto* rejected = std::get_if<Fail::Rejected>(&fail)) {
    return Outcome{Outcome::Rejected{std::move(rejected->errors)}};
  }
  if (auto* message = std::get_if<Fail::Message>(&fail)) {
    return std::unexpected(std::move(message->text));
  }
  // Only Offline is left here; none tells send to queue the form.
  return std::nullopt;
}

}  // namespace outbox
