// The executable's entry point: a command-line job when the arguments name one, else the window.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "db/db.hpp"
#include "pack/import.hpp"
#include "selftest/selftest.hpp"
#include "sync/sync.hpp"

namespace {

int selftest_job(const std::vector<std::string>& args, size_t at) {
  std::string report = at + 1 < args.size() ? args[at + 1] : "selftest.json";
  auto checks = selftest::run(common::temp_dir());
  bool failed = false;
  for (const auto& check : checks) failed |= !check.ok;
  if (auto written = common::write_file(report, common::pretty(selftest::to_json(checks)));
      !written) {
    std::fprintf(stderr, "could not write selftest report %s: %s\n", report.c_str(),
                 written.error().c_str());
    return 101;
  }
  return failed ? 1 : 0;
}

// A failed job: its one text on standard error, status 1.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Opens the archive in `dir` (created when missing), runs `job` on it and closes it, then prints
// the job's line of compact JSON (status 0), or the failing step's text (status 1).
template <class Job>
int on_archive(const std::string& dir, Job job) {
  std::expected<std::string, std::string> line;
  {
    const db::FilesBefore before(dir);
    auto conn = db::open(dir);
    if (!conn) {
      (void)before.remove_created();  // a new archive that could not be made is not left behind
      return fail(conn.error());
    }
    line = job(*conn);
  }  // the connection is closed before anything is printed
  if (!line) return fail(line.error());
  // A report that does not reach standard output (a full disk) fails the job.
  if (std::fputs((*line + '\n').c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return fail("could not write the report to standard output: " + common::os_error(errno));
  }
  return 0;
}

// --import <file> <dir>: imports the pack `file` into the archive in `dir` and prints the counts.
int import_job(const std::vector<std::string>& args, size_t at) {
  if (at + 2 >= args.size()) {
    std::fputs("usage: --import <file> <dir>\n", stderr);
    return 2;
  }
  // A test's hook: VELMORIN_TEST_SHORTEN_PACK=N cuts the file to N bytes once its first piece has
  // been read, as another program might while the import reads it.
  std::function<void()> shorten;
  if (const char* size = std::getenv("VELMORIN_TEST_SHORTEN_PACK")) {
    shorten = [path = args[at + 1], size = std::strtoll(size, nullptr, 10),
               done = false]() mutable {
      if (!std::exchange(done, true)) (void)::truncate(path.c_str(), size);
    };
  }
  auto file = pack::read_pack_file(args[at + 1], false, shorten);
  if (!file) return fail(file.error());
  return on_archive(args[at + 2],
                    [&](db::Connection& conn) -> std::expected<std::string, std::string> {
                      auto imported = pack::import(conn, file->bytes());
                      if (!imported) return std::unexpected(imported.error());
                      return pack::to_json(*imported);
                    });
}

// --sync <dir>: synchronises the archive in `dir` with the site and prints the report.
int sync_job(const std::vector<std::string>& args, size_t at) {
  if (at + 1 >= args.size()) {
    std::fputs("usage: --sync <dir>\n", stderr);
    return 2;
  }
  return on_archive(args[at + 1],
                    [](db::Connection& conn) -> std::expected<std::string, std::string> {
                      auto report = exchange::sync(conn);
                      if (!report) return std::unexpected(report.error());
                      return common::compact(exchange::to_json(*report));
                    });
}

// Index of the first argument equal to `option`, byte for byte.
std::optional<size_t> find(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i;
  }
  return std::nullopt;
}

// Runs a command-line job. Whatever it throws (a bug, or memory running out) ends it as a failure
// does: one line on standard error, status 1, rather than an abort.
template <class Job>
int guarded(Job job) {
  try {
    return job();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown error");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto at = find(args, "--selftest")) return guarded([&] { return selftest_job(args, *at); });
  if (auto at = find(args, "--import")) return guarded([&] { return import_job(args, *at); });
  if (auto at = find(args, "--sync")) return guarded([&] { return sync_job(args, *at); });
  return app::run();
}
