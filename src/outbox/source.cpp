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

// The cached text of `ref` read as JSON, or none when it is not cached.
std::expected<std::optional<common::Json>, std::string> cached_source(db::Connection& conn,
                                                                      std::string_view ref) {
  auto body = cached(conn, ref);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::nullopt;
  auto text = json::read_json_text(**body);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// The text of `ref` from the site.
std::expected<common::Json, std::string> fetch_source(std::string_view ref,
                                                      const client::AgentSettings& settings) {
  client::Agent agent(settings);
  auto answer = agent.get(client::site() + "/api/source?ref=" + client::percent_encode(ref));
  if (!answer && answer.error().too_slow) return std::unexpected(std::string(client::TOO_SLOW));
  if (!answer) return std::unexpected(std::string("המקור הזה לא נפתח עדיין במחשב, ואין רשת."));
  if (answer->status() == 404) return std::unexpected(std::string("המקור לא נמצא בספריא."));
  if (answer->status() >= 400) {
    return std::unexpected(std::string("ספריא לא ענתה עכשיו. נסה שוב מאוחר יותר."));
  }
  return client::read_json_answer(*answer);
}

}  // namespace

std::expected<void, std::string> store_source(db::Connection& conn, std::string_view ref,
                                              const common::Json& text) {
  auto store = db::Statement::prepare(
      conn,
      "INSERT INTO source_cache (ref, body) VALUES (?1, ?2) ON CONFLICT(ref) DO UPDATE SET body = "
      "?2, fetched_at = datetime('now')");
  if (!store) return std::unexpected(store.error());
  const std::string compact = common::compact(text);
  store->bind(1, ref).bind(2, std::string_view(compact));
  if (auto ran = store->run(); !ran) return std::unexpected(ran.error());
  return {};
}

std::expected<common::Json, std::string> source(db::Connection& conn, std::string_view ref,
                                                const client::AgentSettings& settings,
                                                const StoreSource& store) {
  auto cached = cached_source(conn, ref);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return std::move(**cached);
  auto text = fetch_source(ref, settings);
  if (!text) return text;
  auto stored = store ? store(*text) : store_source(conn, ref, *text);
  if (!stored) return std::unexpected(stored.error());
  return text;
}

}  // namespace outbox
