// The drain: whether a recipient can take messages now, and if so up to eight of them as one prompt under
// the chat's turn lock; otherwise why they wait. Also the kick that starts a drain, and start-up recovery.

#include "core/paths.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/collab/delivery/remote.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::delivery {

namespace {

namespace cs = core::db::collab_store;
using Rows = std::vector<MessageRow>;

constexpr std::string_view kTarget = "qz::collab::delivery";
constexpr std::string_view kExternalPrefix = "ext-";
constexpr const char* kRestarted = "the daemon restarted during delivery; the agent may or may not have received it";

// The gate, under the chat's turn lock: the checks again on the lock holder's record, then the claim.
rt::awaitable<std::optional<std::string>> claim_under_lock(DeliveryPtr d, std::string chat,
                                                           std::shared_ptr<Rows> claimed,
                                                           protocol::session::SessionMeta meta) {
  // drain_locked made these checks without the turn lock, so a turn, a wait or a pause may have
  // begun since. Answering nullopt here leaves the messages queued, because nothing has been
  // claimed yet.
  if (busy_reason(*d, meta) || d->state().is_waiting(chat) || d->state().is_paused(chat)) co_return std::nullopt;
  auto parts = d->parts();
  if (!parts) co_return std::nullopt;
  auto claiming = db_blocking(
      parts->db, [chat](core::db::MessageStore& db) { return db.claim_queued(chat, kBatch, cs::kViaPrompt); });
  auto rows = co_await std::move(claiming);
  // A failed claim ends like an empty queue: no prompt text, so no turn is begun for it.
  if (!rows.ok() || rows->empty()) co_return std::nullopt;
  *claimed = std::move(*rows);
  co_return render_prompt(d->host(), meta.harness, *claimed);
}

// Each claimed message from "submitting" to its outcome; a message moved meanwhile, or whose update fails,
// is left alone.
Rows settle_claimed(core::db::MessageStore& db, const Rows& claimed, cs::DeliveryState to,
                    const std::optional<std::string>& reason) {
  // Only rows this call really moved are returned, so the caller announces no change that didn't
  // happen. With three claimed rows, one of them already moved elsewhere, two come back.
  Rows changed;
  const std::vector<cs::DeliveryState> from{cs::DeliveryState::submitting};
  for (const auto& row : claimed) {
    auto moved = db.set_message_state(row.id, from, to, std::nullopt, reason);
    if (moved.ok() && *moved) changed.push_back(std::move(**moved));
  }
  return changed;
}

rt::awaitable<void> drain_locked(DeliveryPtr d, std::string chat) {
  // External participants are dealt with before any chat lookup: their messages are marked as
  // waiting to be pulled and no prompt is attempted.
  if (chat.starts_with(kExternalPrefix)) {
    auto marking = set_waiting(d, chat, DeliveryWait::pull);
    co_await std::move(marking);
    co_return;
  }
  // The pause is tested before the running wait, so a chat that is both paused and waiting still
  // gets its messages marked "paused".
  if (d->state().is_paused(chat)) {
    auto marking = set_waiting(d, chat, DeliveryWait::paused);
    co_await std::move(marking);
    co_return;
  }
  // The running wait takes the messages.
  if (d->state().is_waiting(chat)) co_return;
  auto parts = d->parts();
  if (!parts) co_return;
  auto meta = parts->chats->table().get_session(chat);
  if (!meta) co_return;
  auto counting = db_blocking(parts->db, [chat](core::db::MessageStore& db) { return db.queued_count(chat); });
  auto count = co_await std::move(counting);
  // An empty queue ends the drain before the prompt is tried, so a needless drain never wakes the
  // chat.
  if (!count.ok() || *count == 0) co_return;
  if (auto busy = busy_reason(*d, *meta)) {
    auto marking = set_waiting(d, chat, *busy);
    co_await std::move(marking);
    co_return;
  }

  // Shared between the gate, which fills it during the prompt call, and the steps below, which
  // announce and settle exactly the rows that were claimed.
  auto claimed = std::make_shared<Rows>();
  engine::Turns::PromptGate gate = [d, chat, claimed](protocol::session::SessionMeta m) {
    return claim_under_lock(d, chat, claimed, std::move(m));
  };
  auto prompting = parts->chats->turns().prompt_unlogged_gated(chat, std::move(gate));
  auto outcome = co_await std::move(prompting);

  // The prompt call itself failed, so the messages still queued for the chat fail with its error
  // as the reason, rather than waiting for a chat that can't be woken.
  if (!outcome.ok()) {
    std::string reason = "the chat couldn't be woken: " + outcome.error().to_string();
    auto failing =
        db_blocking(parts->db, [chat, reason](core::db::MessageStore& db) { return db.fail_queued(chat, reason); });
    auto failed = co_await std::move(failing);
    if (failed.ok()) {
      auto announcing = announce(d, std::move(*failed));
      co_await std::move(announcing);
    }
    co_return;
  }
  // Nothing was prompted. The record is read again because the one fetched above predates the turn
  // lock; if the chat has become busy, the messages get that reason. If it isn't busy, for example
  // because a wait began or the queue emptied, the marks stay as they are.
  if (!outcome->sent) {
    auto again = parts->chats->table().get_session(chat);
    if (again)
      if (auto busy = busy_reason(*d, *again)) {
        auto marking = set_waiting(d, chat, *busy);
        co_await std::move(marking);
      }
    co_return;
  }

  // The batch is announced as a copy, since the same rows are needed again for settling.
  auto announcing = announce(d, *claimed);
  co_await std::move(announcing);
  // "delivered" only once the harness has the prompt: until then the batch stays "submitting", which a
  // restart reports as uncertain.
  Result<void> taken = std::move(outcome->accepted);
  // Acceptance can come in two stages: the prompt call's own answer, then, when there is one, the
  // later hand-over to the harness. The second is awaited only if the first succeeded, and a
  // failure of either fails the batch.
  if (taken.ok() && outcome->handed) {
    auto handing = outcome->handed();
    auto handed = co_await std::move(handing);
    taken = std::move(handed);
  }
  const bool accepted = taken.ok();
  const auto to = accepted ? cs::DeliveryState::delivered : cs::DeliveryState::failed;
  std::optional<std::string> reason;
  if (!accepted) reason = "the agent didn't accept it: " + taken.error().to_string();
  auto settling = db_blocking(parts->db, [rows = *claimed, to, reason](core::db::MessageStore& db) -> Result<Rows> {
    return settle_claimed(db, rows, to, reason);
  });
  auto settled = co_await std::move(settling);
  if (settled.ok()) {
    auto done = announce(d, std::move(*settled));
    co_await std::move(done);
  }
  // Messages beyond the batch now wait for the turn just begun. With 11 queued, 8 go into the
  // prompt and the other 3 are marked "turn".
  if (accepted) {
    auto marking = set_waiting(d, chat, DeliveryWait::turn);
    co_await std::move(marking);
  }
}

}  // namespace

// The order decides which reason is reported: a running chat with one pending approval answers
// "approval", not "turn".
std::optional<DeliveryWait> busy_reason(Delivery& d, const protocol::session::SessionMeta& meta) {
  using protocol::ids::SessionState;
  if (meta.pending_approvals > 0) return DeliveryWait::approval;
  if (meta.state == SessionState::running) return DeliveryWait::turn;
  if (meta.state == SessionState::requires_action) return DeliveryWait::approval;
  auto parts = d.parts();
  // A chat prompted 10 s ago is busy even if its record doesn't say running yet, which keeps a
  // second batch from following too closely. Without the parts this check is skipped.
  if (parts && parts->chats->prompt_marks().within(meta.id, core::now_ms(), kPromptWindowMs)) return DeliveryWait::turn;
  return std::nullopt;
}

rt::awaitable<void> set_waiting(DeliveryPtr d, std::string chat, DeliveryWait reason) {
  auto parts = d->parts();
  if (!parts) co_return;
  auto marking = db_blocking(
      parts->db, [chat, reason](core::db::MessageStore& db) { return db.set_queued_waiting(chat, reason); });
  auto marked = co_await std::move(marking);
  // When the marks can't be written nothing is announced, and the caller isn't told.
  if (!marked.ok()) co_return;
  auto announcing = announce(d, std::move(*marked));
  co_await std::move(announcing);
}

rt::awaitable<void> drain(DeliveryPtr d, std::string chat) {
  // Drains of one recipient run one after the other, in the order they asked.
  auto guard = d->state().drain_guard(chat);
  auto locking = guard->lock();
  // The lock is held until the drain has ended, its last announcements included. As `held` is
  // declared after `guard`, it is released first, while the guard still exists.
  auto held = co_await std::move(locking);
  auto draining = drain_locked(d, chat);
  co_await std::move(draining);
}

// Returns at once; the work runs in delivery's task group. The count here spares chats with
// nothing queued the drain guard, and drain_locked counts again because an earlier drain may have
// emptied the queue meanwhile.
void kick(const DeliveryPtr& d, const std::string& chat) {
  d->spawn([d, chat]() -> rt::awaitable<void> {
    auto parts = d->parts();
    if (!parts) co_return;
    auto counting = db_blocking(parts->db, [chat](core::db::MessageStore& db) { return db.queued_count(chat); });
    auto count = co_await std::move(counting);
    if (!count.ok() || *count == 0) co_return;
    auto draining = drain(d, chat);
    co_await std::move(draining);
  });
}

// The order matters. The paused set is loaded before any drain, so a paused chat isn't prompted,
// and recovery runs before the drains are spawned, because a batch they had just claimed is also
// "submitting" and would be taken for one left over from the last run. A failed read is logged and
// start-up goes on.
void start(const DeliveryPtr& d, std::chrono::milliseconds worker_period) {
  auto parts = d->parts();
  if (!parts) return;
  auto paused = parts->db->paused_sessions();
  if (paused.ok()) {
    d->state().load_paused(*paused);
  } else {
    auto error = paused.error().to_string();
    log::warn(kTarget, "reading paused reception failed", {log::kv("error", error)});
  }
  Rows uncertain;
  auto recovered = parts->db->recover_submitting(kRestarted);
  if (recovered.ok()) {
    uncertain = std::move(*recovered);
  } else {
    auto error = recovered.error().to_string();
    log::warn(kTarget, "recovering in-flight messages failed", {log::kv("error", error)});
  }
  // A chat's wait may have handed these over before the daemon stopped: they are not handed over again.
  if (auto pulled = parts->db->recover_chat_waits(kRestarted); pulled.ok()) {
    for (auto& row : *pulled) uncertain.push_back(std::move(row));
  } else {
    auto error = pulled.error().to_string();
    log::warn(kTarget, "recovering messages taken by waits failed", {log::kv("error", error)});
  }
  auto listed = parts->db->recipients_with_queued();
  // If the listing fails, no chat is drained here; queued messages stay in the database until
  // something else drains their chat.
  std::vector<std::string> recipients = listed.ok() ? std::move(*listed) : std::vector<std::string>{};
  if (!uncertain.empty()) {
    const auto count = uncertain.size();
    log::info(kTarget, "messages in flight at the last shutdown are marked uncertain", {log::kv("count", count)});
  }
  // One task does it all in sequence: the uncertain messages are announced before any new prompt
  // goes out, and the chats are drained one at a time.
  d->spawn([d, uncertain = std::move(uncertain), recipients = std::move(recipients)]() -> rt::awaitable<void> {
    auto announcing = announce(d, uncertain);
    co_await std::move(announcing);
    for (const auto& chat : recipients) {
      auto draining = drain(d, chat);
      co_await std::move(draining);
    }
  });
  remote::spawn_worker(d, worker_period);
}

}  // namespace qz::collab::delivery
