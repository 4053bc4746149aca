// Outbox rows and delivery updates between linked machines: the outbox branch of send, the forward of one
// row with the contract probe, settling, the push of one change back, the worker's pass, and the receiving
// end of `collab.delivery_update`.

#include "daemon/collab/delivery/remote.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/collab/db_blocking.hpp"
#include "daemon/collab/delivery/send.hpp"
#include "daemon/collab/messages.hpp"
#include "daemon/collab/peers/codec.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "protocol/collab_link.hpp"
#include "protocol/collab_status.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::delivery::remote {

namespace {

namespace cs = core::db::collab_store;
using peers::CallError;

constexpr std::string_view kRemoteTarget = "qz::collab::delivery";
constexpr const char* kLinkRemoved = "the link to that machine was removed";
constexpr const char* kUnreadableReceipt = "the other machine's receipt was unreadable";
constexpr const char* kOlderDaemon =
    "the connection broke after sending; that machine's older daemon can't confirm or deduplicate it";

// A call to a linked machine bounded by `limit` as well as by the call's own deadline; a call that
// outlives the limit reads as a timeout.
template <class Answer, class Params>
rt::awaitable<Result<Answer, peers::PeerError>> call_within(std::shared_ptr<peers::Connections> conns,
                                                            std::string machine, std::string method, Params params,
                                                            std::chrono::milliseconds limit) {
  // Two results are nested here: the outer one fails only when `limit` runs out, the inner one is
  // the call's own answer or error. The inner one is handed on untouched, so a caller can still
  // tell a refusal from a broken connection.
  auto calling = rt::with_timeout(
      limit, peers::call_as<Answer>(std::move(conns), std::move(machine), std::move(method), std::move(params)));
  auto answered = co_await std::move(calling);
  if (!answered.ok()) co_return peers::PeerError{"", CallError::timeout()};
  co_return std::move(*answered);
}

// The recipient as the other machine presents it; its handle alone when it does not answer in time.
rt::awaitable<protocol::events::PeerRef> recipient_ref(std::shared_ptr<Collab> collab, handles::Handle target,
                                                       protocol::events::PeerRef via) {
  // The handle is filled in before `target` is moved into the read below. A silent machine
  // therefore still gives a usable reference, with agent, title and machine name left empty.
  protocol::events::PeerRef out{target.text(), "", "", ""};
  auto reading = read_remote(collab->peers().connections(), std::move(target), std::move(via));
  auto status = co_await std::move(reading);
  if (!status) co_return out;
  co_return protocol::events::PeerRef{status->handle, status->agent_id, status->title, status->machine_name};
}

// The offer of `row` as `collab.send` to a daemon of that contract: the receipt it answered, none from a
// daemon of contract 1 (its answer only says that it took the message), or the call's failure.
rt::awaitable<Result<std::optional<CollabReceipt>, peers::PeerError>> offer(std::shared_ptr<peers::Connections> conns,
                                                                            std::string machine, MessageRow row,
                                                                            std::uint32_t contract) {
  // The contract 1 form carries no message id, request id, human flag or reply, so the receiver
  // has nothing to recognise a second offer by. `forward` relies on this when it decides whether a
  // broken call may be repeated.
  if (contract < 2) {
    auto calling = peers::call_as<peers::Unread>(
        std::move(conns), std::move(machine), "collab.send",
        protocol::collab::ForwardedSendContract1{row.sender_ref, row.recipient_ref.handle, row.text, row.hops + 1});
    auto answered = co_await std::move(calling);
    if (!answered.ok()) co_return std::move(answered).error();
    co_return std::optional<CollabReceipt>();
  }
  // `row.id` and `row.request_id` travel with the message. The receiving `send` looks both up
  // before it inserts, so a second offer of the same row is answered with the stored receipt
  // instead of a second message. The hop count goes out one higher: a row stored with 0 hops
  // arrives as 1.
  auto calling = peers::call_as<CollabReceipt>(
      std::move(conns), std::move(machine), "collab.send",
      protocol::collab::ForwardedSend{row.sender_ref, row.recipient_ref.handle, row.text, row.hops + 1, row.id,
                                      row.request_id, row.human, row.reply_to});
  auto answered = co_await std::move(calling);
  if (!answered.ok()) co_return std::move(answered).error();
  co_return std::optional<CollabReceipt>(std::move(answered).value());
}

// Names the change that was sent by its `update_seq`, since the row may have moved on while the
// push was under way. The result is dropped: a notification that stays pending is simply pushed
// again by a later pass.
rt::awaitable<void> clear_notification(DeliveryPtr d, MessageRow row) {
  auto parts = d->parts();
  if (!parts) co_return;
  auto clearing = db_blocking(parts->db, [id = row.id, seq = row.update_seq](core::db::MessageStore& db) {
    return db.clear_notification(id, seq);
  });
  auto cleared = co_await std::move(clearing);
  (void)cleared;
}

// Relies on the declaration order of `DeliveryState`. Reordering the enum changes which reports
// `delivery_update` accepts.
int rank(DeliveryState s) { return static_cast<int>(s); }

// Removes the message from the forwarding set when the forward ends, however it ends.
struct Forwarding {
  // Owning the pointer keeps the state alive until the destructor has run, also when the coroutine
  // is destroyed while suspended.
  DeliveryPtr d;
  std::string id;
  ~Forwarding() { d->state().stop_forwarding(id); }
};

}  // namespace

// Once the row is stored, a failed forward is no error for the caller: the receipt then shows the
// message as still queued, failed or uncertain. Refusals come only from the steps up to the
// insert.
rt::awaitable<Result<CollabReceipt, CollabError>> send(PartsPtr parts, Outgoing out) {
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  auto d = collab->delivery();
  if (!d) co_return CollabError::disabled();
  // Tested before the hourly count, so a message to a machine without a link uses up none of it.
  if (!collab->peers().has_link(out.target.machine))
    co_return CollabError::invalid_params(fmt::format(
        "machine `{}` isn't linked (Options \u2192 Agents \u2192 Collaboration lists the machines agents may use)",
        out.target.machine));
  if (!out.params.human && out.principal.kind != access::Principal::Kind::user) {
    access::EngineChats chats(*parts);
    const std::string authority = access::authority_of_meta(*collab, chats, out.principal.meta);
    if (auto limited = collab->count_message(authority)) co_return std::move(*limited);
  }
  // Read before the insert because the row stores this reference. Its handle is also what
  // `forward` later parses to find the machine, so it has to name the chat even when the other
  // side gives no answer.
  auto presenting = recipient_ref(collab, out.target, out.sender_ref);
  auto recipient = co_await std::move(presenting);

  // `recipient_session` stays unset. That is what marks an outbox row, and `delivery_update`
  // accepts reports only for rows without one.
  cs::NewMessage m;
  m.id = new_message_id();
  m.sender_key = out.sender_key;
  m.sender_ref = out.sender_ref;
  m.sender_session = out.sender_session;
  m.recipient_ref = std::move(recipient);
  m.text = out.text;
  m.reply_to = out.params.reply_to;
  m.human = out.principal.kind == access::Principal::Kind::user;
  m.hops = out.params.hops;
  m.request_id = out.request_id;
  m.payload_hash = out.payload_hash;
  // No queue cap is passed, since the recipient's queue is kept on the other machine. A `Full`
  // answer is therefore unexpected and is reported below as an internal error, not as a limit.
  auto inserting =
      db_blocking(parts->db, [m](core::db::MessageStore& db) { return db.insert_message(m, std::nullopt); });
  auto inserted = co_await std::move(inserting);
  if (!inserted.ok()) co_return CollabError::internal(inserted.error().to_string());
  if (std::holds_alternative<cs::Full>(*inserted)) {
    log::error(kRemoteTarget, "an outbox row was refused as a full queue", {log::kv("machine", out.target.machine)});
    co_return CollabError::internal("the outbox refused the message as a full queue");
  }
  // `delivery::send` has already looked for an earlier message, but an equal request may have been
  // stored between that look-up and this insert. The loser of that race must not log or forward
  // anything, so it answers from the existing row.
  if (auto* existing = std::get_if<cs::Existing>(&*inserted)) co_return repeat(existing->row, out.payload_hash);
  const MessageRow row = std::get<cs::Inserted>(std::move(*inserted)).row;

  if (row.sender_session) {
    auto logging = messages::log_row(parts->chats, *row.sender_session, messages::stored_message(row),
                                     messages::MessageDirection::out);
    co_await std::move(logging);
  }
  // Awaited so that the receipt can show the outcome of the first offer. If the worker has already
  // picked up this row, the call returns at once and the receipt shows whatever is stored by then.
  auto forwarding = forward(d, row);
  co_await std::move(forwarding);
  // `settle` changes the stored row, not the local copy, so the row is read again. The copy serves
  // only when that read fails or finds nothing.
  auto reading = db_blocking(parts->db, [id = row.id](core::db::MessageStore& db) { return db.get_message(id); });
  auto now = co_await std::move(reading);
  if (now.ok() && *now) co_return (*now)->receipt();
  co_return row.receipt();
}

// The forwarding mark lets one offer per message run at a time, as both `send` and the worker's
// pass may reach the same row. Without it a contract 1 daemon, which can't recognise a repeat,
// could get the message twice.
rt::awaitable<void> forward(DeliveryPtr d, MessageRow row) {
  if (!d->state().start_forwarding(row.id)) co_return;
  // Created only after the mark was won. Placed any earlier, the return above would release the
  // mark of the forward that holds it.
  Forwarding held{d, row.id};
  auto parts = d->parts();
  if (!parts) co_return;
  auto collab = parts->collab;
  if (!collab) co_return;
  auto target = handles::Handle::parse(row.recipient_ref.handle, collab->this_machine());
  if (!target || target->machine == collab->this_machine()) co_return;
  const std::string machine = target->machine;
  // Settled as failed rather than queued, so that later passes don't keep offering a message that
  // has no way out.
  if (!collab->peers().has_link(machine)) {
    auto settling = settle(d, row, DeliveryState::failed, std::nullopt, std::string(kLinkRemoved));
    co_await std::move(settling);
    co_return;
  }
  auto conns = collab->peers().connections();
  // The contract is remembered per machine, so the probe runs only for the first forward or after
  // a failure has made `forward` forget it.
  std::optional<std::uint32_t> contract = d->state().contract_of(machine);
  if (!contract) {
    auto probing = call_within<peers::PeerContract>(conns, machine, "collab.status", peers::NoParams{}, kProbeLimit);
    auto probed = co_await std::move(probing);
    if (!probed.ok()) {
      // Nothing of the message has been sent yet, so the row can stay queued whatever contract the
      // other daemon speaks.
      auto settling = settle(d, row, DeliveryState::queued, DeliveryWait::offline, std::nullopt);
      co_await std::move(settling);
      co_return;
    }
    contract = probed->number;
    d->state().set_contract(machine, *contract);
  }

  auto offering = offer(conns, machine, row, *contract);
  auto answered = co_await std::move(offering);
  DeliveryState state = DeliveryState::queued;
  std::optional<DeliveryWait> waiting;
  std::optional<std::string> reason;
  if (answered.ok()) {
    if (!*answered) {
      // The row's id was never sent to this daemon, so no later update can name it. The row takes
      // its final state now.
      state = DeliveryState::delivered;
    } else {
      // The other machine's view is copied as it stands: a message still queued there is queued
      // here too, with the same wait, until a delivery update moves it.
      state = (*answered)->state;
      waiting = (*answered)->waiting;
      reason = (*answered)->reason;
    }
  } else if (answered.error().unreadable) {
    // An answer did come back, so the message may have been taken. Leaving the row queued would
    // offer it again.
    state = DeliveryState::uncertain;
    reason = kUnreadableReceipt;
  } else {
    const auto& failure = answered.error().call;
    // A failure without call details counts as unsent, which leads to the queued, offline outcome
    // below.
    const auto kind = failure ? failure->kind() : CallError::Kind::Unsent;
    // After anything but a refusal the other daemon may come back as a different version, so the
    // next forward probes again. A refusal proves that the daemon is there and keeps the number.
    if (!failure || kind != CallError::Kind::Rpc) d->state().forget_contract(machine);
    if (failure && kind == CallError::Kind::Rpc) {
      // The other daemon answered and said no, and the same offer would meet the same answer, so
      // this is final.
      state = DeliveryState::failed;
      reason = "refused by the other machine: " + failure->text();
    } else if (failure && (kind == CallError::Kind::Timeout || kind == CallError::Kind::Io) && *contract < 2) {
      // The request may have arrived before the connection broke, and contract 1 can't spot a
      // repeat. A timeout under contract 1 thus ends as uncertain, while the same timeout under
      // contract 2 leaves the row queued and offline, to be offered again under the same id.
      state = DeliveryState::uncertain;
      reason = kOlderDaemon;
    } else {
      waiting = DeliveryWait::offline;
    }
  }
  auto settling = settle(d, row, state, waiting, reason);
  co_await std::move(settling);
}

// Announces only a row that the store reports as moved. A database error is absorbed here as well,
// and the stored row keeps the state it had.
rt::awaitable<void> settle(DeliveryPtr d, MessageRow row, DeliveryState state, std::optional<DeliveryWait> waiting,
                           std::optional<std::string> reason) {
  auto parts = d->parts();
  if (!parts) co_return;
  auto moving = db_blocking(parts->db, [id = row.id, state, waiting, reason](core::db::MessageStore& db) {
    return db.set_message_state(id, std::nullopt, state, waiting, reason);
  });
  auto moved = co_await std::move(moving);
  if (!moved.ok() || !*moved) co_return;
  std::vector<MessageRow> changed;
  changed.push_back(std::move(**moved));
  auto announcing = announce(d, std::move(changed));
  co_await std::move(announcing);
}

// The notification is cleared when the update was taken, when the link is gone, or when the source
// refused it, since repeating a refused update gains nothing. After any other failure it stays
// pending for a later pass.
rt::awaitable<void> push(DeliveryPtr d, MessageRow row) {
  if (!row.notify_machine) co_return;
  auto parts = d->parts();
  if (!parts) co_return;
  auto collab = parts->collab;
  if (!collab) co_return;
  const std::string machine = *row.notify_machine;
  if (!collab->peers().has_link(machine)) {
    auto clearing = clear_notification(d, row);
    co_await std::move(clearing);
    co_return;
  }
  auto calling =
      peers::call_as<peers::Unread>(collab->peers().connections(), machine, "collab.delivery_update",
                                    protocol::params::CollabDeliveryUpdateParams{row.receipt(), row.recipient_ref});
  auto answered = co_await std::move(calling);
  if (!answered.ok()) {
    const auto& failure = answered.error().call;
    if (!failure || failure->kind() != CallError::Kind::Rpc) co_return;
    const std::string error = failure->debug();
    log::debug(kRemoteTarget, "delivery update refused by the source",
               {log::kv("message", row.id), log::kv("error", error)});
  }
  auto clearing = clear_notification(d, row);
  co_await std::move(clearing);
}

// Works through the rows one after another, so a silent machine delays those behind it. A failed
// probe stores no contract: three rows for such a machine can take three probes of up to 5 s, 15 s
// in all.
rt::awaitable<void> pass(DeliveryPtr d) {
  auto parts = d->parts();
  if (!parts) co_return;
  auto listing = db_blocking(parts->db, [](core::db::MessageStore& db) { return db.pending_outbox(); });
  auto outbox = co_await std::move(listing);
  if (outbox.ok())
    for (auto& row : *outbox) {
      auto forwarding = forward(d, std::move(row));
      co_await std::move(forwarding);
    }
  // Listed only after the forwards are done, so changes stored in the meantime are pushed in this
  // pass too.
  auto pending = db_blocking(parts->db, [](core::db::MessageStore& db) { return db.pending_notifications(); });
  auto changes = co_await std::move(pending);
  if (changes.ok())
    for (auto& row : *changes) {
      auto pushing = push(d, std::move(row));
      co_await std::move(pushing);
    }
}

void spawn_worker(const DeliveryPtr& d, std::chrono::milliseconds period) {
  // The task belongs to delivery, so a strong pointer held by its loop would keep delivery alive
  // for good.
  std::weak_ptr<Delivery> weak = d;
  d->spawn([weak, period]() -> rt::awaitable<void> {
    for (;;) {
      {
        auto sleeper = weak.lock();
        if (!sleeper) co_return;
        auto waking = rt::with_timeout(period, sleeper->state().remote_wake.notified());
        // Dropped before the wait, or delivery would be held for a whole period at a time. A wake
        // and a timeout are then treated alike: both lead to a pass.
        sleeper.reset();
        auto woken = co_await std::move(waking);
        (void)woken;
      }
      // Delivery may have gone during the wait, so the pointer is taken anew and then held for the
      // length of the pass.
      auto worker = weak.lock();
      if (!worker) co_return;
      auto passing = pass(worker);
      co_await std::move(passing);
    }
  });
}

rt::awaitable<std::optional<CollabError>> delivery_update(PartsPtr parts,
                                                          protocol::params::CollabDeliveryUpdateParams p) {
  if (!p.via) co_return CollabError::invalid_params("`via` is required");
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  auto d = collab->delivery();
  if (!d) co_return CollabError::disabled();
  const std::string id = p.receipt.message_id;
  auto reading = db_blocking(parts->db, [id](core::db::MessageStore& db) { return db.get_message(id); });
  auto read = co_await std::move(reading);
  // The row has to be one that a chat here sent to exactly the chat that reports. A failed read, a
  // missing row and a mismatch all get the same answer.
  const bool ours = read.ok() && *read && (*read)->sender_session && !(*read)->recipient_session &&
                    (*read)->recipient_ref.handle == p.via->handle;
  if (!ours) co_return CollabError::unknown("unknown message " + id);
  MessageRow row = std::move(**read);
  // Reports can arrive late or out of order. A row that has reached delivered ignores a report
  // ranked below it, while a row ranked below delivered takes any report, even one that changes
  // only the wait. Between two states at or past delivered, the later report wins.
  if (rank(p.receipt.state) >= rank(DeliveryState::delivered) || rank(row.state) < rank(DeliveryState::delivered)) {
    auto settling = settle(d, std::move(row), p.receipt.state, p.receipt.waiting, p.receipt.reason);
    co_await std::move(settling);
  }
  // An ignored report is answered as a success too, so that the reporting machine clears its
  // notification and stops pushing it.
  co_return std::nullopt;
}

}  // namespace qz::collab::delivery::remote
