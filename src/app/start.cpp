// The setup hook of the windowed run and the first-run import of the shipped archive.
#include "app/archive.hpp"
#include "app/run.hpp"
#include "common/fs.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"

namespace app {

namespace {

constexpr const char* SHIPPED_PACK = "archive.velmorin";
constexpr size_t IMPORT_STACK_SIZE = 2 * 1024 * 1024;

// Whether the archive in `dir` is empty and has never been given the shipped archive. Any
// failure counts as no.
bool import_due(const std::filesystem::path& dir) {
  auto conn = db::open(dir);
  if (!conn) return false;
  auto empty = db::Statement::prepare(*conn, "SELECT count(*) = 0 FROM articles");
  if (!empty) return false;
  auto row = empty->step();
  if (!row || !*row || empty->column_int64(0) == 0) return false;
  return !db::kv_get(*conn, "bundled_imported");
}

// The title of the notice of a failed start.
constexpr const char* START_FAILED = "Velmorin לא נפתח";

// `text` kept left to right inside a Hebrew line: a path or a library's message.
std::string isolated(const std::string& text) { return "\u2066" + text + "\u2069"; }

// A failed start: `error` for standard error, and the notice under `heading` (what failed) that
// names the archive's file in the data directory `dir` when it is known, and the error. Until the
// archive has been opened, nothing has changed it (a migration that fails is rolled back whole),
// and the notice says so.
shell::SetupFailure start_failure(std::string error, const char* heading,
                                  const std::optional<std::filesystem::path>& dir,
                                  bool opened = false) {
  std::string details;
  if (dir) details += "המאגר: " + isolated(common::lossy_utf8((*dir / db::ARCHIVE_FILE).string()));
  details += (details.empty() ? "" : "\n") + std::string("השגיאה: ") + isolated(error);
  if (!opened) details += "\nדבר לא שונה בקובץ המאגר.";
  return {std::move(error), {START_FAILED, heading, std::move(details)}};
}

// The warning of a failed first-run import goes nowhere: the program keeps no log. The next start
// tries again while the archive stays empty.
void warn(const std::string& /*message*/) {}

// Imports the shipped archive under the archive's write lock (a synchronisation the page starts
// at once waits for it instead of racing it), records that it did, then tells the page. When the
// run stops, the import stops at its next batch and rolls back whole; the next start tries again.
void import_shipped(shell::App& app, const std::filesystem::path& pack,
                    const std::filesystem::path& dir, PoisonLock& write_lock, std::stop_token stop,
                    const PackImport& import) {
  auto file = pack::map_pack_file(pack);
  if (!file || stop.stop_requested()) return;
  {
    if (!write_lock.lock(stop)) return;
    std::lock_guard held(write_lock, std::adopt_lock);
    if (write_lock.poisoned()) return;
    auto conn = db::open(dir);
    if (!conn) return;
    auto imported = import(*conn, file->bytes(), stop);
    if (!imported) return warn("bundled archive not imported: " + imported.error());
    (void)db::kv_set(*conn, "bundled_imported", imported->created);
  }
  app.emit("archive-changed", nullptr);
}

// The first-run import's thread. Whatever the import throws (memory running out, a bug) fails it
// as a refused pack does: the stack unwinds, rolling back its transaction and letting go of the
// write lock, nothing is recorded and the page is not told, so the next start tries again. Nothing
// escapes to end the program.
void first_run_import(shell::App app, std::filesystem::path pack, std::filesystem::path dir,
                      std::shared_ptr<PoisonLock> write_lock, std::shared_ptr<Stopping> stopping,
                      const PackImport& import) {
  Stopping::Running running(stopping);
  try {
    import_shipped(app, pack, dir, *write_lock, stopping->token(), import);
  } catch (const std::exception& e) {
    warn(std::string("bundled archive not imported: ") + e.what());
  } catch (...) {
    warn("bundled archive not imported: unknown fault");
  }
}

}  // namespace

std::expected<void, shell::SetupFailure> setup(shell::App& app, std::shared_ptr<Stopping> stopping,
                                               PackImport import) {
  auto dir = app.app_data_dir();
  if (!dir) {
    return std::unexpected(
        start_failure(dir.error(), "לא נמצאה התיקייה שבה נשמר המאגר.", std::nullopt));
  }
  if (auto conn = db::open(*dir); !conn) {
    return std::unexpected(start_failure(conn.error(), "לא ניתן לפתוח את המאגר.", *dir));
  }

  std::optional<std::filesystem::path> pack;
  if (import_due(*dir)) {
    if (auto resources = app.resource_dir()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(*resources / SHIPPED_PACK, ec)) {
        pack = *resources / SHIPPED_PACK;
      }
    }
  }

  // The archive is managed before the import starts, so the page's commands find it and queue
  // behind the import's hold on the write lock.
  auto archive = std::make_shared<Archive>();
  archive->dir = *dir;
  app.manage(archive);

  if (pack) {
    bool started =
        common::start_thread(IMPORT_STACK_SIZE, "", true,
                             [app, pack = *pack, dir = *dir, lock = archive->write_lock, stopping,
                              import = std::move(import)]() mutable {
                               first_run_import(std::move(app), std::move(pack), std::move(dir),
                                                std::move(lock), std::move(stopping), import);
                             });
    if (!started) {
      return std::unexpected(start_failure("failed to start the first-run import",
                                           "לא ניתן להתחיל את ייבוא המאגר שצורף לתוכנה.", *dir,
                                           /*opened=*/true));
    }
  }
  return {};
}

}  // namespace app
