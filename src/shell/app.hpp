// The running application as the back end sees it: its identity, its directories, its events and
// its managed state.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "common/json.hpp"

namespace shell {

// Where the executable at `exe` finds its resources. Installed (`cmake --install`), it lies in a
// `bin` directory and its resources in the installation's share/ under its own name
// (P/bin/velmorin: P/share/velmorin/); anywhere else, as in the build directory, they are the
// `resources` directory beside it.
std::filesystem::path resources_of(const std::filesystem::path& exe);

// The running application as the back end sees it: its identity, its directories, its events and
// its managed state. A cheap shared handle; every copy names the same application. Any thread.
class App {
 public:
  // Where emitted events go. The shell's sink carries them to the main thread and the page.
  using EventSink = std::function<void(const std::string& event, const common::Json& payload)>;

  // `resources` stands in for the directory beside the executable; only tests give one.
  App(std::string identifier, EventSink sink, std::filesystem::path resources = {});

  const std::string& identifier() const;

  // The user's data directory (XDG_DATA_HOME when absolute, else ~/.local/share) joined with the
  // application identifier; "unknown path" when neither can be found. Nothing is created.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // The resources of the running executable, `resources_of` its own path (or the directory the
  // constructor was given); "unknown path" when the executable's own path cannot be read. Its
  // existence is not checked.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // Sends `event` with `payload` to every window. An event that no page listener has subscribed to
  // yet is held and delivered when one subscribes, so an early event is not lost.
  void emit(const std::string& event, const common::Json& payload) const;

  // Managed state, one value per type for the whole run. `manage` keeps `value` and returns true,
  // or returns false and keeps the first when a value of that type is already managed. `state`
  // gives the managed value or null.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return put(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get(typeid(T)));
  }

 private:
  struct Shared;
  bool put(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get(std::type_index type) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace shell
