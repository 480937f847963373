// The application handle: identity, directories, events and managed state.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "shell/app.hpp"

namespace shell {

// The one block behind every copy of an App. The constructor fills the first three fields and
// nothing here changes them later, so they are read without the lock.
struct App::Shared {
  std::string identifier;
  EventSink sink;
  std::filesystem::path resources;
  std::mutex mutex;  // guards `state`
  // The key is the type the value was stored under, which is what makes the cast back from void in
  // `state` correct.
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
};

App::App(std::string identifier, EventSink sink, std::filesystem::path resources)
    : shared_(std::make_shared<Shared>()) {
  shared_->identifier = std::move(identifier);
  shared_->sink = std::move(sink);
  shared_->resources = std::move(resources);
}

const std::string& App::identifier() const { return shared_->identifier; }

std::expected<std::filesystem::path, std::string> App::app_data_dir() const {
  // The XDG base-directory rule: a relative XDG_DATA_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / shared_->identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / shared_->identifier;
  }
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  if (!shared_->resources.empty()) return shared_->resources;
  std::error_code ec;
  // The error_code overload turns an unreadable link into the "unknown path" result instead of an
  // exception.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::unexpected(std::string("unknown path"));
  return resources_of(exe);
}

std::filesystem::path resources_of(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path() / "share" / exe.filename();
  return dir / "resources";
}

void App::emit(const std::string& event, const common::Json& payload) const {
  // Calling an empty std::function would throw, so without a sink the event is dropped.
  if (shared_->sink) shared_->sink(event, payload);
}

bool App::put(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mutex);
  // Lookup and insertion are one step under the lock: of two threads managing the same type,
  // exactly one gets true.
  return shared_->state.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::get(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->state.find(type);
  // The lock covers the lookup only. The returned pointer shares ownership, but access to the
  // value itself needs its own synchronisation.
  return it == shared_->state.end() ? nullptr : it->second;
}

}  // namespace shell
