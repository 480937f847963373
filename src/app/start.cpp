// The setup hook of the windowed run.
#include "app/archive.hpp"
#include "app/run.hpp"
#include "db/db.hpp"

namespace app {

std::expected<void, std::string> setup(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto conn = db::open(*dir); !conn) return std::unexpected(conn.error());
  // The first-run import of the shipped archive starts here, once pack import exists.
  auto archive = std::make_shared<Archive>();
  archive->dir = *dir;
  app.manage(std::move(archive));
  return {};
}

}  // namespace app
