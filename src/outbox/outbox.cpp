#include "outbox/outbox.hpp"

#include <cstdint>
#include <limits>

#include "outbox/multipart.hpp"
#include "sync/site.hpp"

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

std::expected<exchange::Answer, exchange::TransportError> post_request(
    exchange::Agent& agent, std::string_view path, const common::Json& fields,
    const std::vector<File>& files) {
  Multipart body = multipart(fields, files);
  std::vector<std::string> headers = {
      "content-type: multipart/form-data; boundary=" + body.boundary,
      "accept: application/json",
  };
  return agent.post(exchange::site() + std::string(path), headers, std::move(body.body));
}

}  // namespace outbox
