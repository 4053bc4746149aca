// Reception pause and resume, the settling of a removed chat's messages, and the status of a sent message.
// The paused set changes at once, so delivery honours a pause from the call on; the table, the queued
// messages' marks, the `reception_changed` event and the announcements are done before the call returns,
// so whoever answers after it (a Stop, a cancel, `collab.set_reception`) answers a state that is stored. The
// writes take one lock in turn and write the table from the set as it is then, so a pause and a resume in
// quick succession leave the table as the set ends.

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::delivery {

namespace {

constexpr std::string_view kReceptionTarget = "qz::collab::delivery";

// Writes the chat's row as the paused set has it now; true when a row was added or removed.
rt::awaitable<Result<bool>> persist_reception(DeliveryPtr d, std::string chat) {
  auto parts = d->parts();
  if (!parts) co_return Error("the parts is gone");
  const bool paused = d->state().is_paused(chat);
  auto writing = db_blocking(
      parts->db, [chat, paused](core::db::MessageStore& db) { return db.set_reception_paused(chat, paused); });
  auto written = co_await std::move(writing);
  co_return written;
}

// Runs `work` as a task of delivery and waits for it: a caller that goes away half-way leaves the writes
// to finish, and delivery's stop still joins them.
template <class F>
rt::awaitable<void> to_the_end(DeliveryPtr d, F work) {
  auto task = d->spawn(std::move(work));
  if (!task) co_return;
  try {
    auto joining = task.join();
    co_await std::move(joining);
  } catch (const std::exception&) {
    // Stopped with delivery at exit: the set already holds the change, the next start reads the table.
  }
}

rt::awaitable<void> write_pause(DeliveryPtr d, std::string chat, bool drop) {
  auto parts = d->parts();
  if (!parts) co_return;
  bool changed = true;
  {
    auto locking = d->state().hold_reception_writes();
    auto held = co_await std::move(locking);
    auto persisting = persist_reception(d, chat);
    auto persisted = co_await std::move(persisting);
    if (persisted.ok()) {
      changed = *persisted && d->state().is_paused(chat);
    } else {
      auto error = persisted.error().to_string();
      log::warn(kReceptionTarget, "persisting paused reception failed",
                {log::kv("session", chat), log::kv("error", error)});
    }
  }
  auto settling = db_blocking(parts->db, [chat, drop](core::db::MessageStore& db) -> Result<std::vector<MessageRow>> {
    std::vector<MessageRow> rows;
    if (drop)
      if (auto failed = db.fail_queued(chat, "cancelled by Stop"); failed.ok()) rows = std::move(*failed);
    if (auto marked = db.set_queued_waiting(chat, DeliveryWait::paused); marked.ok())
      for (auto& r : *marked) rows.push_back(std::move(r));
    return rows;
  });
  auto rows = co_await std::move(settling);
  if (changed) {
    auto logging = log_event(d, chat, protocol::events::ReceptionChanged{true});
    co_await std::move(logging);
  }
  if (rows.ok()) {
    auto announcing = announce(d, std::move(*rows));
    co_await std::move(announcing);
  }
}

rt::awaitable<void> write_resume(DeliveryPtr d, std::string chat) {
  {
    auto locking = d->state().hold_reception_writes();
    auto held = co_await std::move(locking);
    auto persisting = persist_reception(d, chat);
    auto persisted = co_await std::move(persisting);
    if (!persisted.ok()) {
      auto error = persisted.error().to_string();
      log::warn(kReceptionTarget, "persisting resumed reception failed",
                {log::kv("session", chat), log::kv("error", error)});
    }
  }
  auto logging = log_event(d, chat, protocol::events::ReceptionChanged{false});
  co_await std::move(logging);
  // The queued messages go in the background: a drain may wait for the chat's turn.
  d->spawn([d, chat]() -> rt::awaitable<void> {
    auto draining = drain(d, chat);
    co_await std::move(draining);
  });
}

}  // namespace

rt::awaitable<void> pause_reception(DeliveryPtr d, std::string chat, bool drop) {
  d->state().add_paused(chat);
  auto writing = to_the_end(d, [d, chat, drop]() { return write_pause(d, chat, drop); });
  co_await std::move(writing);
}

rt::awaitable<void> resume_reception(DeliveryPtr d, std::string chat) {
  if (!d->state().is_paused(chat)) co_return;
  d->state().remove_paused(chat);
  auto writing = to_the_end(d, [d, chat]() { return write_resume(d, chat); });
  co_await std::move(writing);
}

rt::awaitable<std::optional<CollabError>> set_reception(DeliveryPtr d, std::string chat, bool paused) {
  auto parts = d->parts();
  if (!parts || !parts->chats->table().get_session(chat)) co_return CollabError::unknown("unknown session " + chat);
  if (paused) {
    auto pausing = pause_reception(std::move(d), std::move(chat), false);
    co_await std::move(pausing);
  } else {
    auto resuming = resume_reception(std::move(d), std::move(chat));
    co_await std::move(resuming);
  }
  co_return std::nullopt;
}

rt::awaitable<std::optional<CollabError>> set_reception(PartsPtr parts, protocol::params::CollabSetReceptionParams p) {
  auto collab = parts->collab;
  auto d = collab ? collab->delivery() : nullptr;
  if (!d) co_return CollabError::disabled();
  auto setting = set_reception(std::move(d), std::move(p.session_id), p.paused);
  auto refused = co_await std::move(setting);
  co_return refused;
}

rt::awaitable<void> recipient_gone(DeliveryPtr d, std::string chat, bool deleted) {
  auto parts = d->parts();
  if (!parts) co_return;
  std::string reason = deleted ? "the chat was deleted" : "the chat was archived";
  auto settling = db_blocking(parts->db, [chat, reason, deleted](core::db::MessageStore& db) {
    return db.recipient_gone(chat, reason, deleted);
  });
  auto settled = co_await std::move(settling);
  std::vector<MessageRow> rows;
  if (settled.ok()) {
    rows = std::move(*settled);
  } else {
    auto error = settled.error().to_string();
    log::warn(kReceptionTarget, "settling a removed chat's messages failed",
              {log::kv("session", chat), log::kv("error", error)});
  }
  auto announcing = announce(d, std::move(rows));
  co_await std::move(announcing);
  d->state().forget_guard(chat);
  parts->chats->prompt_marks().forget(chat);
  if (!deleted) co_return;
  auto unpausing =
      db_blocking(parts->db, [chat](core::db::MessageStore& db) { return db.set_reception_paused(chat, false); });
  auto unpaused = co_await std::move(unpausing);
  (void)unpaused;
  d->state().remove_paused(chat);
}

rt::awaitable<std::variant<protocol::collab::CollabReceipt, CollabError>> message_status(DeliveryPtr d,
                                                                                         std::string caller_session,
                                                                                         std::string message_id) {
  auto refused = CollabError::unknown("unknown message " + message_id);
  auto parts = d->parts();
  if (!parts) co_return refused;
  auto reading =
      db_blocking(parts->db, [message_id](core::db::MessageStore& db) { return db.get_message(message_id); });
  auto row = co_await std::move(reading);
  if (!row.ok() || !*row || (*row)->sender_session != caller_session) co_return refused;
  co_return (*row)->receipt();
}

rt::awaitable<std::variant<protocol::collab::CollabReceipt, CollabError>> message_status(
    PartsPtr parts, protocol::params::CollabMessageStatusParams p) {
  auto collab = parts->collab;
  auto d = collab ? collab->delivery() : nullptr;
  if (!d) co_return CollabError::disabled();
  access::EngineChats chats(*parts);
  auto caller = access::principal(*collab, chats, p.token, p.session_id, std::nullopt);
  if (auto* bad = std::get_if<CollabError>(&caller)) co_return std::move(*bad);
  std::string caller_id = std::get<access::Principal>(std::move(caller)).meta.id;
  auto reading = message_status(std::move(d), std::move(caller_id), std::move(p.message_id));
  auto status = co_await std::move(reading);
  co_return status;
}

}  // namespace qz::collab::delivery
