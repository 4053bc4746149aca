#pragma once
// What a part beside or above the chats learns of each chat's events: the limits, push notifications,
// collaboration delivery and the background tasks that follow chats. Registered when the engine is made,
// before any event; the chats hold them weakly.

#include <string>

#include "daemon/engine/base/daemon_session.hpp"
#include "protocol/events.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class ChatObserver {
 public:
  virtual ~ChatObserver() = default;
  // Under the chat's event hold, once the event is logged and applied to the chat's record; answers whether
  // `after_event` wants it. Never waits. Default: not wanted.
  virtual bool on_event(const std::string& session_id, const protocol::events::Event& event);
  // Outside every lock, once the hub is done with an event `on_event` asked for; may send further events
  // through the hub.
  virtual rt::awaitable<void> after_event(std::string session_id, SessionPtr session, protocol::events::Event event);
  // The chat's turn ended (completed, failed or the chat went idle) and its approvals were retired. Never
  // waits.
  virtual void turn_ended(const std::string& session_id);
};

}  // namespace qz::engine
