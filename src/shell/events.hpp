// The page's event subscriptions and the events held until the page subscribes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace shell {

// Main thread only.
class Events {
 public:
  // Runs one page callback (`handler`, an id of the page's callback registry) with the event
  // record {"event": name, "id": event id, "payload": payload}.
  using Deliver = std::function<void(int64_t handler, const common::Json& record)>;

  explicit Events(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Subscribes page callback `handler` to `event` and returns the subscription's event id. Events
  // of that name held so far are delivered to it at once, in the order they were emitted.
  int64_t listen(const std::string& event, int64_t handler);

  // Ends a subscription; an unknown id is no error.
  void unlisten(const std::string& event, int64_t event_id);

  // Delivers to every subscriber of `event`; with none, holds the event for the first one.
  void emit(const std::string& event, const common::Json& payload);

  // A new document replaced the page: its callbacks are gone, and so are its subscriptions.
  // Held events stay held.
  void page_reset() { listeners_.clear(); }

 private:
  struct Listener {
    std::string event;
    int64_t id;
    int64_t handler;
  };

  void deliver(const Listener& listener, const common::Json& payload);

  Deliver deliver_;
  std::vector<Listener> listeners_;
  std::map<std::string, std::vector<common::Json>> held_;
  int64_t next_id_ = 1;
};

}  // namespace shell
