// The first start-up's setup hook and command handler.
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/run.hpp"
#include "db/db.hpp"

namespace app {

namespace {

// What this start-up keeps for the page's reads: the data directory and the read-only connection,
// opened by the first `query` that succeeds and kept for the run. Managed by the shell; the
// dispatcher's `Archive` (with the write lock) takes its place.
struct Reads {
  std::filesystem::path dir;
  std::mutex mutex;  // guards `reader`; page reads run one at a time
  std::optional<db::Connection> reader;
};

void query(shell::Call& call, Reads& reads) {
  auto sql = shell::arg<std::string>(call, "sql");
  if (!sql) return call.reply.reject(sql.error());
  auto params = shell::arg<std::vector<common::Json>>(call, "params");
  if (!params) return call.reply.reject(params.error());
  std::lock_guard lock(reads.mutex);
  if (!reads.reader) {
    auto opened = db::open_read(reads.dir);
    if (!opened) return call.reply.reject(opened.error());
    reads.reader = std::move(*opened);
  }
  auto rows = db::query(*reads.reader, *sql, common::Json(std::move(*params)));
  if (!rows) return call.reply.reject(rows.error());
  call.reply.resolve(std::move(*rows));
}

}  // namespace

std::expected<void, std::string> setup(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto conn = db::open(*dir); !conn) return std::unexpected(conn.error());
  // The first-run import of the shipped archive starts here, once pack import exists.
  app.manage(std::make_shared<Reads>(*dir));
  return {};
}

bool invoke_handler(shell::Call& call) {
  // The dispatcher of the thirteen commands takes over here; until then the page can read.
  if (call.command != "query") return false;
  auto reads = call.app.state<Reads>();
  if (!reads) {
    call.reply.reject("state not managed for field `archive` on command `query`");
    return true;
  }
  query(call, *reads);
  return true;
}

}  // namespace app
