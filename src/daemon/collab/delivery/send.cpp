// Sending a message: hops, text, caller, target, self, idempotency, reply, then (for this machine) the
// recipient, access, the hourly count and the store; the message is logged in both chats and drained at once.

#include "daemon/collab/delivery/send.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "adapters/harness.hpp"
#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/collab/delivery/remote.hpp"
#include "daemon/collab/messages.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/directory/status.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::collab::delivery {

namespace {

namespace cs = core::db::collab_store;
using access::Principal;
using Kind = access::Principal::Kind;
using protocol::session::SessionMeta;

// How long send waits for the first drain of a local recipient before it reads the receipt.
constexpr std::chrono::seconds kHandOver{3};

std::string db_failure(const Error& e) { return e.to_string(); }

// The rounded-up size in KB that the size refusal names.
std::size_t kilobytes(std::size_t bytes) { return bytes / 1024 + (bytes % 1024 ? 1 : 0); }

// The target of "parent": the parent of the caller's chat.
std::variant<handles::Handle, CollabError> parent_target(const Collab& collab, const Principal& p) {
  // These callers are not chats held by this daemon with a parent on record, so they are refused
  // before `meta.parent` is read.
  if (p.kind == Kind::external || p.kind == Kind::remote)
    return CollabError::invalid_params("only a chat that another chat started has a parent");
  if (!p.meta.parent) return CollabError::invalid_params("this chat has no parent to send to");
  // The parent may live on another machine. The handle keeps its machine part, so `send` then
  // takes the remote branch like for any other target.
  return collab.parse_handle(p.meta.parent->machine + "/" + p.meta.parent->session_id);
}

// The recipient of a message to this machine: a held chat or a participant, else refused as archived or
// unknown by its stored row.
rt::awaitable<std::variant<SessionMeta, CollabError>> recipient_of(PartsPtr parts, std::shared_ptr<Collab> collab,
                                                                   handles::Handle target) {
  access::EngineChats chats(*parts);
  const std::string h = target.text();
  // Chats in memory and external participants come first. The stored row is read only when neither
  // matches, to tell an archived chat from one that never existed.
  if (auto meta = access::session_or_external(*collab, chats, target.session_id)) {
    if (meta->archived) co_return CollabError::archived(h + " is archived; the user can restore it");
    co_return std::move(*meta);
  }
  auto reading = db_blocking(
      parts->chats, [id = target.session_id](engine::Chats& chats) { return chats.table().stored_session(id); });
  auto stored = co_await std::move(reading);
  if (stored.ok() && *stored && (*stored)->archived)
    co_return CollabError::archived(h + " is archived; the user can restore it");
  // A failed read ends here as well, so a database error reads as an unknown chat.
  co_return CollabError::unknown("unknown chat " + h);
}

// The row by id after the hand-over; the inserted row when the read finds nothing.
rt::awaitable<CollabReceipt> receipt_now(std::shared_ptr<core::db::MessageStore> db, cs::MessageRow inserted) {
  auto reading = db_blocking(db, [id = inserted.id](core::db::MessageStore& d) { return d.get_message(id); });
  auto row = co_await std::move(reading);
  if (row.ok() && *row) co_return (*row)->receipt();
  co_return inserted.receipt();
}

// Starts the recipient's drain as a task of delivery and waits for it at most `limit`; a drain still
// running goes on by itself.
rt::awaitable<void> hand_over(DeliveryPtr d, std::string chat, std::chrono::milliseconds limit) {
  // The task holds its own copies of `d` and `chat`, because it may outlive this call once the
  // limit has passed.
  auto task = d->spawn([d, chat]() -> rt::awaitable<void> {
    auto draining = drain(d, chat);
    co_await std::move(draining);
  });
  // Without a task there is nothing to wait for. The message is already stored, so the caller
  // still gets its receipt.
  if (!task) co_return;
  try {
    auto waiting = rt::with_timeout(limit, task.join());
    auto waited = co_await std::move(waiting);
    (void)waited;
  } catch (const std::exception&) {
    // The drain failed or was stopped: the receipt tells where the message stands.
  }
}

}  // namespace

// Hashes a JSON array rather than the joined strings, so the borders between fields count: "ab"
// with "c" differs from "a" with "bc", and a missing reply is null, not an empty string. The hash
// is stored with the message, so changing the order or form of the fields would turn a genuine
// repeat into a conflict.
std::string payload_hash(std::string_view target, std::string_view text, const std::optional<std::string>& reply_to,
                         bool human) {
  json::Value parts = json::Value::array();
  parts.push_back(std::string(target));
  parts.push_back(std::string(text));
  parts.push_back(reply_to ? json::Value(*reply_to) : json::Value(nullptr));
  parts.push_back(human);
  // By default the dump throws on invalid UTF-8. With `replace`, such bytes become the replacement
  // character and the hash is still computed.
  const std::string compact = parts.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(compact.data()), compact.size());
  return text::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// A remote caller has no session here, so it is matched by handle, and a local one by session id.
// An unset session equals no id, so an outbox row is visible locally only to its sender.
bool visible_to(const Principal& p, const MessageRow& row) {
  if (p.kind == Kind::remote) return row.sender_ref.handle == p.handle || row.recipient_ref.handle == p.handle;
  return row.sender_session == p.meta.id || row.recipient_session == p.meta.id;
}

// Equal content gets the current receipt, so a caller may retry after losing an answer. Different
// content under the same id is refused rather than dropped unnoticed.
Result<CollabReceipt, CollabError> repeat(const MessageRow& row, std::string_view hash) {
  if (row.payload_hash == hash) return row.receipt();
  return CollabError::request_conflict(
      fmt::format("request id {} was already used for a different message; use a new request id", row.request_id));
}

std::string new_message_id() { return "msg-" + text::uuid_v4_simple(); }
std::string new_request_id() { return "req-" + text::uuid_v4_simple(); }

// The checks run from cheap to costly, and nothing is stored until all have passed. From the
// insert on there is no error return for a new message: whatever happens to the drain, the caller
// gets a receipt.
rt::awaitable<Result<CollabReceipt, CollabError>> send(PartsPtr parts, protocol::params::CollabSendParams p) {
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  auto d = collab->delivery();
  if (!d) co_return CollabError::disabled();

  // A message with exactly `kMaxHops` hops still passes. `remote::offer` adds one per forward, so
  // the count also grows across machines.
  if (p.hops > kMaxHops)
    co_return CollabError::hop_limit(
        fmt::format("this message has crossed {} chats; stop relaying and report to the user", p.hops));
  const std::string trimmed(text::trim(p.text));
  if (trimmed.empty()) co_return CollabError::invalid_params("a message needs text");
  // The limit is in bytes of the trimmed text, not in characters. The size named in the refusal is
  // rounded up: 1025 bytes give 1025 / 1024 = 1, plus 1 for the remainder, so 2 KB.
  if (trimmed.size() > kMaxTextBytes)
    co_return CollabError::limit_reached(
        fmt::format("a message can be at most {} KB; this one is {} KB. Send less, or point to a file",
                    kMaxTextBytes / 1024, kilobytes(trimmed.size())));

  access::EngineChats chats(*parts);
  auto resolved = access::principal(*collab, chats, p.token, p.session_id, p.via);
  if (auto* refused = std::get_if<CollabError>(&resolved)) co_return std::move(*refused);
  Principal principal = std::get<Principal>(std::move(resolved));
  const bool remote_caller = principal.kind == Kind::remote;
  // A remote caller is shown as its own machine presents it. The dereference relies on a principal
  // being remote only when `via` was given.
  protocol::events::PeerRef sender_ref = remote_caller ? *p.via : peer_ref(*collab, principal.meta);
  std::optional<std::string> sender_session;
  if (!remote_caller) sender_session = principal.meta.id;
  const bool human = principal.kind == Kind::user || (remote_caller && p.human);

  auto targeted = p.to == "parent" ? parent_target(*collab, principal) : collab->parse_handle(p.to);
  if (auto* refused = std::get_if<CollabError>(&targeted)) co_return std::move(*refused);
  const handles::Handle target = std::get<handles::Handle>(std::move(targeted));
  const std::string target_text = target.text();
  // Handles are compared in their full text form, so "parent" and a handle typed out are treated
  // alike.
  if (target_text == sender_ref.handle) co_return CollabError::invalid_params("a chat can't send a message to itself");
  // A message from another machine has to end here; this daemon doesn't pass it on to a third one.
  if (remote_caller && target.machine != collab->this_machine())
    co_return CollabError::invalid_params(target_text + " isn't on this machine");

  // The prefix keeps the user and the agent of one chat apart, so both can use the same request id
  // without a conflict.
  const std::string sender_key = human ? "human:" + sender_ref.handle : sender_ref.handle;
  const std::string hash = payload_hash(target_text, trimmed, p.reply_to, human);
  // A forwarded message without a request id falls back on its message id, which stays the same on
  // each offer. When both are missing a fresh id is made, so repeating such a call sends a new
  // message.
  const std::string request_id = p.request_id ? *p.request_id : p.message_id ? *p.message_id : new_request_id();

  // Looked up before the reply, access and count checks, so a retry gets its receipt even if the
  // recipient has been archived since, and is not counted twice. `by_id` only points into the
  // captured `id`, which lives as long as the call.
  auto looking = db_blocking(parts->db, [sender_key, request_id, id = p.message_id](core::db::MessageStore& db) {
    std::optional<std::string_view> by_id;
    if (id) by_id = *id;
    return db.find_message(sender_key, request_id, by_id);
  });
  auto found = co_await std::move(looking);
  if (!found.ok()) co_return CollabError::internal(db_failure(found.error()));
  if (*found) co_return repeat(**found, hash);

  if (p.reply_to) {
    auto reading =
        db_blocking(parts->db, [id = *p.reply_to](core::db::MessageStore& db) { return db.get_message(id); });
    auto answered = co_await std::move(reading);
    // A missing message, a failed read and a message of other chats give the same refusal.
    if (!answered.ok() || !*answered || !visible_to(principal, **answered))
      co_return CollabError::invalid_params("reply_to `" + *p.reply_to +
                                            "` isn't a message this chat sent or received");
  }

  if (target.machine != collab->this_machine()) {
    // The fields are filled by position, and several neighbours are plain strings. Swapping
    // `hash`, `request_id` and `sender_key` would still compile, so keep the order of `Outgoing`.
    remote::Outgoing out{principal, sender_ref, sender_session, target, trimmed, p, hash, request_id, sender_key};
    auto forwarding = remote::send(parts, std::move(out));
    auto answer = co_await std::move(forwarding);
    co_return answer;
  }

  auto finding = recipient_of(parts, collab, target);
  auto found_recipient = co_await std::move(finding);
  if (auto* refused = std::get_if<CollabError>(&found_recipient)) co_return std::move(*refused);
  const SessionMeta recipient = std::get<SessionMeta>(std::move(found_recipient));

  // Lent to the check by pointer, so it has to live until the check has been awaited. From here on
  // the name hides the `remote` namespace.
  PeerRelations remote = PeerRelations::for_gate(collab->peers().connections());
  auto checking = access::check(access::Judge{*collab, chats, &remote}, principal, recipient, access::Action::message);
  auto denied = co_await std::move(checking);
  if (denied) co_return std::move(*denied);

  // Counted after the access check, so a denied message costs nothing. A message refused below
  // because the queue is full has already been counted.
  if (!human) {
    const std::string authority = access::authority_of(*collab, chats, principal);
    if (auto limited = collab->count_message(authority)) co_return std::move(*limited);
  }

  cs::NewMessage m;
  // A forwarded message keeps the id it has on the sending machine, which is how later delivery
  // updates find the outbox row.
  m.id = p.message_id ? *p.message_id : new_message_id();
  m.sender_key = sender_key;
  m.sender_ref = sender_ref;
  m.sender_session = sender_session;
  m.recipient_ref = peer_ref(*collab, recipient);
  m.recipient_session = recipient.id;
  m.text = trimmed;
  m.reply_to = p.reply_to;
  m.human = human;
  m.hops = p.hops;
  if (handles::is_external(recipient.id)) m.waiting = DeliveryWait::pull;
  m.request_id = request_id;
  m.payload_hash = hash;
  // Updates are pushed back only for a message that came with an id. A contract 1 sender gives
  // none, so it would have nothing to match an update with.
  if (remote_caller && p.message_id) m.notify_machine = principal.machine;
  auto inserting = db_blocking(parts->db, [m](core::db::MessageStore& db) { return db.insert_message(m, kQueueCap); });
  auto inserted = co_await std::move(inserting);
  if (!inserted.ok()) co_return CollabError::internal(db_failure(inserted.error()));
  if (std::holds_alternative<cs::Full>(*inserted)) {
    auto counting =
        db_blocking(parts->db, [id = recipient.id](core::db::MessageStore& db) { return db.queued_count(id); });
    auto counted = co_await std::move(counting);
    // The queue may have drained since the insert was refused. The larger of the count and the cap
    // is named, so the refusal never gives a number below the limit it reports; a failed count
    // falls back on the cap.
    const std::uint64_t queued = counted.ok() ? std::max<std::uint64_t>(*counted, kQueueCap) : kQueueCap;
    co_return CollabError::limit_reached(
        fmt::format("{} already has {} messages waiting; try again once it has caught up", target_text, queued));
  }
  // An equal request may have been stored since the look-up above. It has its own log entries and
  // drain, so only its receipt is returned here.
  if (auto* existing = std::get_if<cs::Existing>(&*inserted)) co_return repeat(existing->row, hash);
  const cs::MessageRow row = std::get<cs::Inserted>(std::move(*inserted)).row;

  const auto stored = messages::stored_message(row);
  // Both chats log the message before the drain starts, so its entry precedes whatever the
  // delivery adds. A remote sender has no session here and logs on its own machine.
  if (row.sender_session) {
    auto logging = messages::log_row(parts->chats, *row.sender_session, stored, messages::MessageDirection::out);
    co_await std::move(logging);
  }
  auto logging = messages::log_row(parts->chats, recipient.id, stored, messages::MessageDirection::in);
  co_await std::move(logging);
  d->state().bump();

  // Waits up to 3 s so that the receipt can already show the delivery. If the recipient is busy
  // for longer, the receipt shows the state stored by then and the drain goes on.
  auto handing = hand_over(d, recipient.id, kHandOver);
  co_await std::move(handing);
  auto reading = receipt_now(parts->db, row);
  auto receipt = co_await std::move(reading);
  co_return receipt;
}

}  // namespace qz::collab::delivery
