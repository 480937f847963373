// The executable's entry point: a command-line job when the arguments name one, else the window.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "selftest/selftest.hpp"

namespace {

// Writes `bytes` to `path`, creating or replacing the file; an os_error text on failure.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(common::os_error(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(common::os_error(err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(common::os_error(errno));
  return {};
}

int selftest_job(const std::vector<std::string>& args, size_t at) {
  std::string report = at + 1 < args.size() ? args[at + 1] : "selftest.json";
  auto checks = selftest::run(common::temp_dir());
  bool failed = false;
  for (const auto& check : checks) failed |= !check.ok;
  if (auto written = write_file(report, common::pretty(selftest::to_json(checks))); !written) {
    std::fprintf(stderr, "could not write selftest report %s: %s\n", report.c_str(),
                 written.error().c_str());
    return 101;
  }
  return failed ? 1 : 0;
}

// Index of the first argument equal to `option`, byte for byte.
std::optional<size_t> find(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto at = find(args, "--selftest")) return selftest_job(args, *at);
  return app::run();
}
