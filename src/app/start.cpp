// The setup hook of the windowed run and the first-run import of the shipped archive.
#include "app/archive.hpp"
#include "app/run.hpp"
#include "common/fs.hpp"
#include "common/thread.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"

namespace app {

namespace {

constexpr const char* SHIPPED_PACK = "archive.velmorin";
constexpr size_t IMPORT_STACK_SIZE = 2 * 1024 * 1024;
// The key-value row that says that the first-run import runs, so that the page, which reads the
// archive and nothing else, can tell an archive being filled from an empty one.
constexpr const char* IMPORTING = "bundled_importing";

// Whether the archive in `dir` is empty and has never been given the shipped archive. Any
// failure counts as no.
bool import_due(const std::filesystem::path& dir) {
  auto conn = db::open(dir);
  if (!conn) return false;
  auto empty = db::Statement::prepare(*conn, "SELECT count(*) = 0 FROM articles");
  if (!empty) return false;
  auto row = empty->step();
  if (!row || !*row || empty->column_int64(0) == 0) return false;
  auto imported = db::kv_get(*conn, "bundled_imported");
  return imported && !*imported;
}

// Drops the mark of a running first-run import.
std::expected<int64_t, std::string> end_import_mark(db::Connection& conn) {
  auto stmt = db::Statement::prepare(conn, "DELETE FROM kv WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, std::string_view(IMPORTING));
  return stmt->run();
}

// Sets the mark of a running first-run import in the archive in `dir`, or drops one that a run
// ended before its import did. Set before the page's first read: the import thread may start late.
// A mark that cannot be set at once is left out (the page then shows an empty archive until the
// import ends) rather than holding up the start behind another program's write.
void mark_import(const std::filesystem::path& dir, bool running) {
  auto conn = db::open(dir);
  if (!conn) return;
  if (running) {
    sqlite3_busy_timeout(conn->get(), 0);
    (void)db::kv_set(*conn, IMPORTING, "1");
  } else if (auto mark = db::kv_get(*conn, IMPORTING); !mark || *mark) {
    (void)end_import_mark(*conn);  // also when the mark cannot be read: dropping it is harmless
  }
}

// The warning of a failed first-run import goes nowhere: the program keeps no log. The next start
// tries again while the archive stays empty.
void warn(const std::string& /*message*/) {}

// Imports the shipped archive under the archive's write lock (a synchronisation the page starts
// at once waits for it instead of racing it) and records that it did. Then, whether it was
// imported or not, drops the mark that it runs and tells the page, which stops saying so. When the
// run stops, the import stops at its next batch and rolls back whole; the next start tries again.
void first_run_import(shell::App app, std::filesystem::path pack, std::filesystem::path dir,
                      std::shared_ptr<PoisonLock> write_lock, std::shared_ptr<Stopping> stopping) {
  Stopping::Running running(stopping);
  const std::stop_token stop = stopping->token();
  {
    if (!write_lock->lock(stop)) return;
    std::lock_guard held(*write_lock, std::adopt_lock);
    auto conn = db::open(dir);
    if (!conn) return;
    auto file = pack::read_pack_file(pack);
    if (file && !write_lock->poisoned()) {
      auto imported = pack::import(*conn, file->bytes(), stop);
      if (imported) {
        (void)db::kv_set(*conn, "bundled_imported", imported->created);
      } else if (stop.stop_requested()) {
        return;  // the page goes with the run; the next start marks its own import
      } else {
        warn("bundled archive not imported: " + imported.error());
      }
    }
    (void)end_import_mark(*conn);
  }
  app.emit("archive-changed", nullptr);
}

}  // namespace

std::expected<void, std::string> setup(shell::App& app, std::shared_ptr<Stopping> stopping) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto conn = db::open(*dir); !conn) return std::unexpected(conn.error());

  std::optional<std::filesystem::path> pack;
  if (import_due(*dir)) {
    if (auto resources = app.resource_dir()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(*resources / SHIPPED_PACK, ec)) {
        pack = *resources / SHIPPED_PACK;
      }
    }
  }

  mark_import(*dir, pack.has_value());

  // The archive is managed before the import starts, so the page's commands find it and queue
  // behind the import's hold on the write lock.
  auto archive = std::make_shared<Archive>();
  archive->dir = *dir;
  app.manage(archive);

  if (pack) {
    bool started = common::start_thread(
        IMPORT_STACK_SIZE, "", true,
        [app, pack = *pack, dir = *dir, lock = archive->write_lock, stopping]() mutable {
          first_run_import(std::move(app), std::move(pack), std::move(dir), std::move(lock),
                           std::move(stopping));
        });
    if (!started) return std::unexpected(std::string("failed to start the first-run import"));
  }
  return {};
}

}  // namespace app
