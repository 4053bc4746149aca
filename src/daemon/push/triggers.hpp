#pragma once
// push/: push notifications to the user's phones.
//
// Push triggers: every approval wanted, failed turn and completed turn of a chat starts one task that waits
// the grace (20 s), then notifies the user (a Slack DM, then a sealed push to each unmuted phone) unless the
// event no longer matters (a newer one came, the approval was answered, the user saw the chat), a client
// shows the chat, or the chat is muted. Each event has its own task; an older one stands down because the
// chat's attention moved on. Nothing is retried and nothing is stored: tasks still waiting when the daemon
// stops are dropped with it.

#include <functional>
#include <memory>
#include <string>

#include "daemon/engine/neighbours/harness.hpp"
#include "daemon/engine/neighbours/observer.hpp"
#include "daemon/push/deliver.hpp"
#include "daemon/push/presence.hpp"
#include "support/rt/group.hpp"

namespace qz::slack {
class Slack;
}

namespace qz::push {

struct TriggerOptions {
  // The wait after an event; none: 20 s on the runtime's timer.
  std::function<rt::awaitable<void>()> grace;
  // None: the process's table.
  std::shared_ptr<Presence> presence;
  // None: no Slack DMs.
  std::shared_ptr<slack::Slack> slack;
  // How the Slack DM names the chat's agent; called under the chat's record lock. None: no agent named.
  std::function<std::string(const protocol::session::SessionMeta&)> agent_name;
  // None: the process's relay.
  std::shared_ptr<const Relay> relay;
};

// The work after the grace. Its one failure is a storage read (mute or phones); then nothing is sent.
rt::awaitable<Result<void>> push_after_grace(std::shared_ptr<core::db::PushStore> db, engine::SessionPtr session,
                                             protocol::events::Event event, TriggerOptions opts);

class Triggers final : public engine::ChatObserver {
 public:
  Triggers(std::shared_ptr<core::db::PushStore> db, TriggerOptions opts);
  ~Triggers() override;

  bool on_event(const std::string& session_id, const protocol::events::Event& event) override;
  // Starts the event's task and returns at once.
  rt::awaitable<void> after_event(std::string session_id, engine::SessionPtr session,
                                  protocol::events::Event event) override;
  // Drops every task still waiting or sending.
  rt::awaitable<void> stop();
  std::size_t running() const { return tasks_.size(); }

 private:
  const std::shared_ptr<core::db::PushStore> db_;
  const TriggerOptions opts_;
  rt::TaskGroup tasks_;
};

// The daemon's triggers, with its Slack: the DM names the agent as the harnesses present it.
std::shared_ptr<Triggers> make_triggers(std::shared_ptr<core::db::PushStore> db,
                                        std::shared_ptr<engine::HarnessPort> harness,
                                        std::shared_ptr<slack::Slack> slack);

}  // namespace qz::push
