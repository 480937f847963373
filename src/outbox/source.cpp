#include "outbox/source.hpp"

#include "client/answer.hpp"
#include "client/site.hpp"
#include "json/reader.hpp"

namespace outbox {

namespace {

// The cached text of `ref`, when there is one; a body that is not text counts as no entry. A read
// that fails is an error, not a miss: the entry may well be there.
std::expected<std::optional<std::string>, std::string> cached(db::Connection& conn,
                                                              std::string_view ref) {
  auto stmt = db::Statement::prepare(conn, "SELECT body FROM source_cache WHERE ref = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, ref);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return std::string(stmt->column_text(0));
}

}  // namespace

std::expected<common::Json, std::string> source(db::Connection& conn, std::string_view ref,
                                                const client::AgentSettings& settings) {
  auto body = cached(conn, ref);
  if (!body) return std::unexpected(body.error());
  if (*body) return json::read_json_text(**body);

  client::Agent agent(settings);
  auto answer = agent.get(client::site() + "/api/source?ref=" + client::percent_encode(ref));
  if (!answer && answer.error().too_slow) return std::unexpected(std::string(client::TOO_SLOW));
  if (!answer) return std::unexpected(std::string("המקור הזה לא נפתח עדיין במחשב, ואין רשת."));
  if (answer->status() == 404) return std::unexpected(std::string("המקור לא נמצא בספריא."));
  if (answer->status() >= 400) {
    return std::unexpected(std::string("ספריא לא ענתה עכשיו. נסה שוב מאוחר יותר."));
  }
  auto value = client::read_json_answer(*answer);
  if (!value) return std::unexpected(value.error());

  auto store = db::Statement::prepare(
      conn,
      "INSERT INTO source_cache (ref, body) VALUES (?1, ?2) ON CONFLICT(ref) DO UPDATE SET body = "
      "?2, fetched_at = datetime('now')");
  if (!store) return std::unexpected(store.error());
  const std::string text = common::compact(*value);
  store->bind(1, ref).bind(2, std::string_view(text));
  if (auto ran = store->run(); !ran) return std::unexpected(ran.error());
  return value;
}

}  // namespace outbox
