#pragma once
// Delivery of collaboration messages into chats of this machine: the drain that feeds a recipient's queued
// messages into its next turn, the announcement of every change of a message, start-up recovery, reception
// pause and resume, and the settling of a removed chat's messages.
//
// A message is claimed and handed to the harness at most once: the claim and the prompt happen under the
// chat's turn lock, and a batch claimed when the daemon stopped is found "submitting" at the next start and
// reported "uncertain" instead of being sent again. Every failure is absorbed here: delivery never stops the
// daemon and never fails its caller.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/collab/parts.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/delivery/state.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/session.hpp"
#include "protocol/events.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/receipt.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"

namespace qz::collab::delivery {

using core::db::collab_store::MessageRow;
using protocol::collab::DeliveryWait;

// What delivery needs of the collaboration state that owns it.
class Host {
 public:
  virtual ~Host() = default;
  // How a recipient is told who sent a message ("[Message {id} from {this}]").
  virtual std::string describe(const protocol::events::PeerRef& sender) = 0;
};

// The delivery part of the collaboration state: one per daemon, holding collaboration's parts weakly (the
// collaboration state holds it, and they hold the state). Its tasks (drains, kicks, announcements) stop
// with it.
class Delivery {
 public:
  Delivery(std::weak_ptr<const Parts> parts, std::shared_ptr<Host> host);
  ~Delivery();

  State& state() { return state_; }
  // None once the daemon let them go.
  PartsPtr parts() const { return parts_.lock(); }
  Host& host() { return *host_; }
  // Runs `task` as a task of delivery's own group; nothing runs once stopped or without the parts (the
  // handle is empty then). Dropping the handle leaves the task running.
  template <class F>
  rt::JoinHandle<void> spawn(F task) {
    if (auto p = parts()) return tasks_.spawn(p->ex, std::move(task));
    return {};
  }
  rt::awaitable<void> stop() { return tasks_.stop(); }

 private:
  std::weak_ptr<const Parts> parts_;
  std::shared_ptr<Host> host_;
  State state_;
  rt::TaskGroup tasks_;
};

using DeliveryPtr = std::shared_ptr<Delivery>;

// How often the remote worker passes without a wake-up; the test switch QZ_REMOTE_WORKER_MS (milliseconds
// above zero) shortens it for tests of whole daemons.
inline constexpr std::chrono::milliseconds kRemoteWorkerPeriod{15000};
std::chrono::milliseconds remote_worker_period(const char* value);

// The daemon's host: a sender is described with the agents' display names of the parts.
std::shared_ptr<Host> engine_host(std::weak_ptr<const Parts> parts);
// Start-up of `qz serve`, once the chats are loaded and before the socket is bound: gives the collaboration
// state of `parts` its delivery over them, then runs `start`. Blocks on the database. `parts` must be kept
// by the caller: delivery holds them weakly.
DeliveryPtr attach(const PartsPtr& parts, std::chrono::milliseconds worker_period = kRemoteWorkerPeriod);

// The quiet time after an accepted prompt, and the most messages one turn takes.
inline constexpr std::uint64_t kPromptWindowMs = 30000;
inline constexpr std::int64_t kBatch = 8;

// Makes the rows' change visible: a delivery event in the sender's and the recipient's log (once each), the
// change counter advanced, the remote worker woken when a row must be told to another machine. An empty
// list does nothing.
rt::awaitable<void> announce(DeliveryPtr d, std::vector<MessageRow> rows);
// One event into a loaded chat's log, as a harness event; dropped for a chat that is not loaded.
rt::awaitable<void> log_event(DeliveryPtr d, std::string session_id, protocol::events::EventPayload payload);

// Why the chat cannot take messages now: "approval" (pending approvals, or waiting for the user), "turn"
// (running, or prompted less than 30 s ago); none when it can.
std::optional<DeliveryWait> busy_reason(Delivery& d, const protocol::session::SessionMeta& meta);
// Marks the chat's queued messages with the reason and announces the rows that changed.
rt::awaitable<void> set_waiting(DeliveryPtr d, std::string chat, DeliveryWait reason);
// Feeds the chat's queued messages into its next turn, or marks why they wait.
rt::awaitable<void> drain(DeliveryPtr d, std::string chat);
// A drain of the chat in the background when it has queued messages. Safe from any thread.
void kick(const DeliveryPtr& d, const std::string& chat);
// Start-up, once, before the daemon listens: in-flight messages of the last run become "uncertain" and are
// announced, then every chat with queued messages is drained; the remote worker starts. Blocks on the
// database.
void start(const DeliveryPtr& d, std::chrono::milliseconds worker_period = kRemoteWorkerPeriod);

// Reception. Pause: the chat's queued messages wait "paused" (or fail "cancelled by Stop" with `drop`);
// resume: the chat takes messages again and is drained. The paused set changes at once; the table, the
// messages' marks, the `reception_changed` event and the announcements are written when the call returns
// (a resume's drain follows in the background). Never fail: a failed write is logged.
rt::awaitable<void> pause_reception(DeliveryPtr d, std::string chat, bool drop);
rt::awaitable<void> resume_reception(DeliveryPtr d, std::string chat);
// The reception switch: Unknown "unknown session {}" for a chat the engine does not know.
rt::awaitable<std::optional<CollabError>> set_reception(DeliveryPtr d, std::string chat, bool paused);
// `collab.set_reception`: the same, Disabled without collaboration delivery.
rt::awaitable<std::optional<CollabError>> set_reception(PartsPtr parts, protocol::params::CollabSetReceptionParams p);
// The chat was archived or deleted: its queued messages fail (see Db::recipient_gone) and its drain guard
// and last prompt mark go. Never fails.
rt::awaitable<void> recipient_gone(DeliveryPtr d, std::string chat, bool deleted);
// The receipt of a message the caller's chat sent; Unknown "unknown message {}" otherwise (also when the
// lookup fails), so nobody learns of another chat's messages.
rt::awaitable<std::variant<protocol::collab::CollabReceipt, CollabError>> message_status(DeliveryPtr d,
                                                                                         std::string caller_session,
                                                                                         std::string message_id);
// `collab.message_status`: the same for the caller the params name (token or session id); Disabled without
// collaboration delivery.
rt::awaitable<std::variant<protocol::collab::CollabReceipt, CollabError>> message_status(
    PartsPtr parts, protocol::params::CollabMessageStatusParams p);

// The prompt text of a claimed batch for a chat of `harness`.
std::string render_prompt(Host& host, protocol::ids::Harness harness, const std::vector<MessageRow>& rows);

}  // namespace qz::collab::delivery
