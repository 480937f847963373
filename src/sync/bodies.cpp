#include "sync/bodies.hpp"

#include <algorithm>
#include <utility>

#include "client/answer.hpp"
#include "db/db.hpp"
#include "db/writers.hpp"
#include "json/records.hpp"

namespace exchange {

std::expected<std::vector<int64_t>, std::string> wanted_stale(db::Connection& conn) {
  // Which bodies are wanted is the archive's view `wanted_articles`, which the page reads too. A
  // download mode that cannot be read fails the statement: taken for mode all, it would bring
  // every body.
  auto stmt = db::Statement::prepare(
      conn,
      "SELECT a.id FROM articles a WHERE (a.body_updated_at IS NULL OR a.body_updated_at < "
      "a.updated_at) AND EXISTS (SELECT 1 FROM wanted_articles w WHERE w.id = a.id) ORDER BY "
      "a.published_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt->column_int64(0));
  }
}

std::expected<std::vector<int64_t>, std::string> write_bodies(
    db::Connection& conn, const std::vector<json::BodyRow>& rows, db::Fts fts) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::vector<int64_t> written;
  for (const auto& row : rows) {
    auto wrote = db::upsert_body(conn, row, fts);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote) written.push_back(row.id);
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return written;
}

std::expected<std::vector<json::BodyRow>, std::string> fetch_bodies(client::Agent& agent,
                                                                    std::span<const int64_t> ids) {
  std::string path = "/api/sync/bodies?ids=";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) path += ',';
    path += std::to_string(ids[i]);
  }
  auto bodies = client::get_record<json::Bodies>(agent, path);
  if (!bodies) return std::unexpected(bodies.error());
  return std::move(bodies->rows);
}

namespace {

// The full-text rows of the bodies written and not yet built, built together (db::refresh_fts
// over all their ids), as the import builds its rows. Built one request at a time, in the order
// the bodies come (newest first, their ids scattered over the archive), each row would land in a
// part of the index that every later request writes again: a third more pages written and read
// over a whole synchronisation, and every request's rows a segment of the index to be merged.
class FtsRows {
 public:
  explicit FtsRows(db::Connection& conn) : conn_(conn) {}

  void add(const std::vector<int64_t>& ids) { ids_.insert(ids_.end(), ids.begin(), ids.end()); }

  // Builds the rows waiting; the ids built, which wait no more. On a failure they all still wait.
  std::expected<std::vector<int64_t>, std::string> build() {
    if (auto built = db::refresh_fts(conn_, ids_); !built) return std::unexpected(built.error());
    return std::exchange(ids_, {});
  }

 private:
  db::Connection& conn_;
  std::vector<int64_t> ids_;
};

}  // namespace

std::expected<uint64_t, std::string> download(db::Connection& conn, const std::vector<int64_t>& ids,
                                              const client::AgentSettings& settings) {
  std::unordered_set<int64_t> none;
  return download(conn, ids, settings, none);
}

std::expected<uint64_t, std::string> download(db::Connection& conn, const std::vector<int64_t>& ids,
                                              const client::AgentSettings& settings,
                                              std::unordered_set<int64_t>& unbuilt) {
  if (ids.empty()) return 0;
  // A body lost with the last commits to a crash is still stale, and is fetched again.
  auto bulk = db::BulkWrites::begin(conn);
  if (!bulk) return std::unexpected(bulk.error());
  FtsRows rows(conn);
  auto build = [&]() -> std::expected<void, std::string> {
    auto built = rows.build();
    if (!built) return std::unexpected(built.error());
    for (int64_t id : *built) unbuilt.erase(id);
    return {};
  };
  // The rows are built at the end, and also whenever the site keeps the download waiting: the
  // bodies written so far are then found by the archive search while the rest come. A failure
  // there leaves them for the end.
  client::AgentSettings with_idle = settings;
  with_idle.on_idle = [&] { (void)build(); };
  client::Agent agent(with_idle);
  uint64_t written = 0;
  for (size_t start = 0; start < ids.size(); start += BODIES_PER_REQUEST) {
    const size_t end = std::min(ids.size(), start + BODIES_PER_REQUEST);
    // The answer is read whole before its transaction begins: none is open on the network.
    auto bodies = fetch_bodies(agent, std::span(ids).subspan(start, end - start));
    if (!bodies) {
      (void)build();  // the bodies written before the failure are found all the same
      return std::unexpected(bodies.error());
    }
    auto batch = write_bodies(conn, *bodies, db::Fts::deferred);
    if (!batch) {
      (void)build();
      return std::unexpected(batch.error());
    }
    written += batch->size();
    rows.add(*batch);
  }
  if (auto built = build(); !built) return std::unexpected(built.error());
  return written;
}

std::expected<uint64_t, std::string> remove(db::Connection& conn, const std::vector<int64_t>& ids) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto drop = db::Statement::prepare(
      conn,
      "UPDATE articles SET body_html = NULL, body_text = NULL, body_updated_at = NULL, index_body "
      "= NULL WHERE id = ? AND body_html IS NOT NULL");
  if (!drop) return std::unexpected(drop.error());
  auto drop_refs = db::Statement::prepare(conn, "DELETE FROM refs WHERE article_id = ?");
  if (!drop_refs) return std::unexpected(drop_refs.error());
  uint64_t removed = 0;
  for (int64_t id : ids) {
    drop->reset();
    auto changed = drop->bind(1, id).run();
    if (!changed) return std::unexpected(changed.error());
    removed += static_cast<uint64_t>(*changed);
    drop_refs->reset();
    if (auto ran = drop_refs->bind(1, id).run(); !ran) return std::unexpected(ran.error());
    // The full-text row is rebuilt for every id, also one whose body was already gone.
    if (auto fts = db::refresh_fts(conn, id); !fts) return std::unexpected(fts.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return removed;
}

}  // namespace exchange
