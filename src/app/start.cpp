// The setup hook of the windowed run with the first writes of its line (the journal of the last
// run, the first-run import of the shipped archive), and the end of the run.
#include <array>
#include <filesystem>
#include <system_error>

#include "app/archive.hpp"
#include "app/run.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"

namespace app {

namespace {

constexpr const char* SHIPPED_PACK = "archive.velmorin";
// The key-value row that says that the first-run import runs, so that the page, which reads the
// archive and nothing else, can tell an archive being filled from an empty one.
constexpr std::string_view IMPORTING = db::KV_BUNDLED_IMPORTING;

// Whether the archive in `dir` is empty and has never been given the shipped archive. Any
// failure counts as no.
bool import_due(const std::filesystem::path& dir) {
  auto conn = db::open(dir);
  if (!conn) return false;
  auto empty = db::Statement::prepare(*conn, "SELECT count(*) = 0 FROM articles");
  if (!empty) return false;
  auto row = empty->step();
  if (!row || !*row || empty->column_int64(0) == 0) return false;
  auto imported = db::kv_get(*conn, db::KV_BUNDLED_IMPORTED);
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
    db::BusyTimeout at_once(*conn, std::chrono::milliseconds(0));
    (void)db::kv_set(*conn, IMPORTING, "1");
  } else if (auto mark = db::kv_get(*conn, IMPORTING); !mark || *mark) {
    (void)end_import_mark(*conn);  // also when the mark cannot be read: dropping it is harmless
  }
}

// The title of the notice of a failed start.
constexpr const char* START_FAILED = "Velmorin לא נפתח";

// `path` kept left to right inside a Hebrew line. An error is isolated in the direction of its
// first letter (common::isolated): a Hebrew sentence reads first, a library's text alone left to
// right.
std::string isolated_path(const std::string& path) { return "\u2066" + path + "\u2069"; }

// A failed start: `error` for standard error, and the notice under `heading` (what failed) that
// names the archive's file in the data directory `dir` when it is known, and the error. The notice
// says that nothing was changed in the archive's file only when `unchanged`: when the start failed
// before it reached the data directory, or the archive's file was not there before and the failed
// open left none.
shell::SetupFailure start_failure(std::string error, const char* heading,
                                  const std::optional<std::filesystem::path>& dir, bool unchanged) {
  std::string details;
  if (dir) {
    details += "המאגר: " + isolated_path(common::lossy_utf8((*dir / db::ARCHIVE_FILE).string()));
  }
  details += (details.empty() ? "" : "\n") + std::string("השגיאה: ") + common::isolated(error);
  if (unchanged) details += "\nדבר לא שונה בקובץ המאגר.";
  return {std::move(error), {START_FAILED, heading, std::move(details)}};
}

// The warning of a failed first-run import goes nowhere: the program keeps no log. The next start
// tries again while the archive stays empty.
void warn(const std::string& /*message*/) {}

// Runs `import`. Whatever it throws (memory running out, a bug) fails the import as a refused
// pack does: its transaction rolls back as the stack unwinds.
std::expected<pack::Imported, std::string> import_guarded(const PackImport& import,
                                                          db::Connection& conn,
                                                          std::string_view bytes,
                                                          std::stop_token stop) {
  try {
    return import(conn, bytes, stop);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown fault"));
  }
}

// Runs `work` (db::Connection& → bool) on a connection to the archive that waits for another
// connection's lock as long as the run lasts and ends its statements at the run's end: the work of
// the write line's first jobs. False, without `work`, when the archive cannot be opened.
template <class Work>
bool patiently(Archive& archive, Work work) {
  const std::stop_token stop = archive.stopping->token();
  auto conn = db::open(archive.dir);
  if (!conn) return false;
  db::BusyTimeout patient(*conn, db::BusyTimeout::FOREVER, stop);
  db::StopInterrupts interrupts(*conn, stop);
  return work(*conn);
}

// Imports the shipped archive, as the first job of the write line but the journal (a
// synchronisation the page starts at once waits for it instead of racing it), and records that it
// did. Then, whether it was imported or not, drops the mark that it runs and tells the page, which
// stops saying so. Another connection's lock on the archive (another program's write, a long read
// of the window's) is waited for as long as the run lasts: a first start left without its archive
// for what is only a wait would be a failed import. When the run stops, the import stops, waiting
// or at its next step, and rolls back whole; the next start tries again. A fault of the import is
// its failure; one elsewhere (no memory to open the archive) ends the job with nothing recorded,
// and the next start drops the mark. Nothing escapes to end the program.
void first_run_import(Archive& archive, shell::App app, const std::filesystem::path& pack,
                      const PackImport& import) {
  const std::stop_token stop = archive.stopping->token();
  bool told = false;
  try {
    told = patiently(archive, [&](db::Connection& conn) {
      auto file = pack::read_pack_file(pack);
      if (file && !archive.poisoned) {
        auto imported = import_guarded(import, conn, file->bytes(), stop);
        if (imported) {
          (void)db::kv_set(conn, db::KV_BUNDLED_IMPORTED, imported->created);
        } else if (stop.stop_requested()) {
          return false;  // the page goes with the run; the next start marks its own import
        } else {
          warn("bundled archive not imported: " + imported.error());
        }
      }
      (void)end_import_mark(conn);
      return true;
    });
  } catch (...) {
    return;
  }
  if (!told) return;
  try {
    app.emit("archive-changed", nullptr);
  } catch (...) {
    // The page is told at the next change.
  }
}

// Applies the journal of the writes that the last run could not apply before it ended, as the
// first job of the write line, waiting for another connection's lock as long as the run lasts;
// tells the page when it changed the archive. Should it fail, or the run stop first, the journal
// stays for the next start.
void apply_last_journal(Archive& archive, shell::App app) {
  try {
    const bool changed = patiently(archive, [&](db::Connection& conn) {
      auto applied = apply_journal(conn, archive.dir);
      return applied && *applied > 0;
    });
    if (changed) app.emit("archive-changed", nullptr);
  } catch (...) {
    // The journal stays.
  }
}

}  // namespace

std::expected<void, shell::SetupFailure> setup(shell::App& app, std::shared_ptr<Stopping> stopping,
                                               PackImport import) {
  auto dir = app.app_data_dir();
  if (!dir) {
    return std::unexpected(
        start_failure(dir.error(), "לא נמצאה התיקייה שבה נשמר המאגר.", std::nullopt, true));
  }
  const db::FilesBefore before(*dir);
  if (auto conn = db::open(*dir); !conn) {
    const bool unchanged = before.remove_created();
    return std::unexpected(start_failure(conn.error(), "לא ניתן לפתוח את המאגר.", *dir, unchanged));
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

  mark_import(*dir, pack.has_value());

  // The archive is managed before its first jobs are posted, so the page's commands find it and
  // queue behind them.
  auto archive = std::make_shared<Archive>(*dir, std::move(stopping));
  app.manage(archive);

  // The journal of the last run comes first in the write line: the writes the page made then came
  // before anything this run writes.
  std::error_code ec;
  if (std::filesystem::exists(*dir / JOURNAL_FILE, ec)) {
    archive->writes.post([&archive = *archive, app] { apply_last_journal(archive, app); },
                         AtEnd::wait);
  }
  if (pack) {
    archive->writes.post(
        [&archive = *archive, app, pack = *pack, import = std::move(import)] {
          first_run_import(archive, app, pack, import);
        },
        AtEnd::wait);
  }
  return {};
}

void end_run(Stopping& stopping, Archive* archive, std::chrono::steady_clock::time_point deadline) {
  stopping.stop(deadline);
  if (archive) (void)save_journal(archive->dir, archive->pending->seal());
}

}  // namespace app
