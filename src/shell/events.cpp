/*
 * Routes each event to the page callbacks subscribed under its name, or stores its payload until
 * one subscribes. After page_reset, events are therefore stored again until the new document
 * listens, and ids keep counting up.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace shell {

void Events::deliver(const Listener& listener, const common::Json& payload) {
  deliver_(listener.handler,
           common::Json{{"event", listener.event}, {"id", listener.id}, {"payload", payload}});
}

int64_t Events::listen(const std::string& event, int64_t handler) {
  Listener listener{event, next_id_++, handler};
  listeners_.push_back(listener);
  // The payloads leave held_ before delivery, so only the first subscriber gets them: a second one
  // sees later events only.
  if (auto it = held_.find(event); it != held_.end()) {
    std::vector<common::Json> payloads = std::move(it->second);
    held_.erase(it);
    for (const common::Json& payload : payloads) deliver(listener, payload);
  }
  return listener.id;
}

void Events::unlisten(const std::string& event, int64_t event_id) {
  // Both must match: an id given with another event's name removes nothing.
  std::erase_if(listeners_,
                [&](const Listener& l) { return l.event == event && l.id == event_id; });
}

void Events::emit(const std::string& event, const common::Json& payload) {
  bool delivered = false;
  // A callback may not re-enter here (delivery only queues a script for the page), so iterating
  // the live list is safe.
  for (const Listener& listener : listeners_) {
    if (listener.event != event) continue;
    deliver(listener, payload);
    delivered = true;
  }
  if (!delivered) held_[event].push_back(payload);
}

}  // namespace shell
