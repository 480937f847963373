/*
 * Sends one GET to the site and reduces its failure to a single text.
 */
#include "sync/get.hpp"

#include "sync/site.hpp"

namespace exchange {

std::expected<Answer, std::string> get(Agent& agent, std::string_view path) {
  auto answer = agent.get(site() + std::string(path));
  // Checked before the status, which only an answer has; the client's own error detail is dropped.
  if (!answer) return std::unexpected(std::string(OFFLINE));
  if (answer->status() >= 400) return std::unexpected(status_text(answer->status()));
  return std::move(*answer);
}

}  // namespace exchange
