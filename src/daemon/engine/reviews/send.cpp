// Sending the pending drafts into their chat as one review, and the reviewed watermark.
//
// A delivery is recorded under the client's id before the chat is given the review, so a retry, a lost
// connection or a restart can never deliver the same drafts twice: claimed (drafts taken, outcome open),
// accepted (the chat took it), completed (drafts gone, watermark raised), or released again when the chat
// certainly did not take it. The chat's review lock keeps one send (or watermark change) at a time.

#include <limits>

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/reviews/reviews.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace pr = protocol::review;
using reviews::storage_error;

const char* const reviews::kUncertainDelivery =
    "Review delivery acceptance is unknown. Check the agent's transcript before deleting these drafts; "
    "recreate them only if delivery did not occur. They will not be sent again automatically.";

namespace {

constexpr std::size_t kMaxDeliveryId = 128;

// A watermark a client gives: at most the chat's change seq, and storable as a signed 64-bit number.
Result<void> valid_watermark(std::uint64_t watermark, std::uint64_t change_seq) {
  constexpr auto kStorable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (watermark <= change_seq && watermark <= kStorable) return ok();
  return invalid_params("reviewed watermark is beyond the session's completed changes");
}

// Reads the chat's pending drafts, renders them and claims them under the delivery in one transaction.
Result<std::string> compose_and_claim(core::db::ReviewStore& db, const std::string& session_id,
                                      const std::string& delivery_id, std::uint64_t watermark) {
  auto pending = db.review_drafts(session_id, true);
  if (!pending.ok()) return storage_error(pending.error());
  if (pending->empty()) {
    auto all = db.review_drafts(session_id, false);
    if (!all.ok()) return storage_error(all.error());
    if (!all->empty()) return internal(reviews::kUncertainDelivery);
    return invalid_params("nothing to send: no draft comments");
  }
  std::string content = reviews::compose(*pending);
  std::vector<std::string> ids;
  ids.reserve(pending->size());
  for (const auto& d : *pending) ids.push_back(d.id);
  if (auto claimed = db.claim_review_delivery(session_id, delivery_id, watermark, content, ids); !claimed.ok())
    return storage_error(claimed.error());
  return content;
}

// Hands the review to the chat: steering while its turn runs and its harness can steer, else a prompt.
rt::awaitable<Result<pr::ReviewSendResult>> deliver(std::shared_ptr<Chats> e, std::string session_id,
                                                    protocol::ids::SessionState state, std::string content) {
  bool steer = false;
  if (state != protocol::ids::SessionState::idle) {
    auto caps = e->table().capabilities(session_id);
    steer = caps.ok() && caps->steer;
  }
  if (steer) {
    auto op = e->turns().steer(session_id, std::move(content));
    auto steered = co_await std::move(op);
    if (!steered.ok()) co_return steered.error();
    co_return pr::ReviewSendResult{std::nullopt, true};
  }
  adapters::ContentBlocks blocks{protocol::items::TextBlock{std::move(content)}};
  auto op = e->turns().prompt(session_id, std::move(blocks));
  auto turn = co_await std::move(op);
  if (!turn.ok()) co_return turn.error();
  co_return pr::ReviewSendResult{std::move(*turn), false};
}

}  // namespace

rt::awaitable<Result<void>> Reviews::finish_review_delivery(SessionPtr session, std::string session_id,
                                                            std::string delivery_id) {
  auto database = db_;
  auto op = rt::spawn_blocking(
      [database, session_id, delivery_id] { return database->finish_review_delivery(session_id, delivery_id); });
  auto finished = co_await std::move(op);
  if (!finished.ok()) co_return storage_error(finished.error());
  std::optional<std::uint64_t> reviewed;
  if (*finished) reviewed = static_cast<std::uint64_t>(**finished);
  chats_->table().note_reviewed(session, reviewed);
  co_return ok();
}

rt::awaitable<Result<pr::ReviewSendResult>> Reviews::send_review(std::string id, std::string delivery,
                                                                 std::uint64_t watermark) {
  auto self = shared_from_this();
  // The delivery id is kept as sent, blanks included.
  if (text::trim(delivery).empty() || delivery.size() > kMaxDeliveryId)
    co_return invalid_params("delivery_id must contain 1..=128 bytes");
  auto found = chats_->table().require_session(id);
  if (!found.ok()) co_return found.error();
  SessionPtr session = std::move(*found);
  auto held = co_await session->hold_reviews();
  auto database = db_;

  // A delivery id seen before: its recorded outcome, never a second delivery.
  auto looking = rt::spawn_blocking([database, id, delivery] { return database->review_delivery(id, delivery); });
  auto earlier = co_await std::move(looking);
  if (!earlier.ok()) co_return storage_error(earlier.error());
  if (*earlier) {
    const core::db::ReviewDelivery& d = **earlier;
    if (static_cast<std::uint64_t>(d.reviewed_seq) != watermark)
      co_return invalid_params("delivery_id already belongs to a different reviewed watermark");
    if (!d.result) co_return internal(reviews::kUncertainDelivery);
    auto finishing = finish_review_delivery(session, id, delivery);
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return finished.error();
    co_return *d.result;
  }

  if (auto valid = valid_watermark(watermark, session->last_change().first); !valid.ok()) co_return valid.error();

  // Deliveries the chat took whose finishing was cut short are finished first, oldest first.
  auto listing = rt::spawn_blocking([database, id] { return database->unfinished_review_deliveries(id); });
  auto unfinished = co_await std::move(listing);
  if (!unfinished.ok()) co_return storage_error(unfinished.error());
  for (const std::string& other : *unfinished) {
    auto finishing = finish_review_delivery(session, id, other);
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return finished.error();
  }

  const protocol::ids::SessionState state = session->read_meta([](const auto& m) { return m.state; });
  auto claiming = rt::spawn_blocking(
      [database, id, delivery, watermark] { return compose_and_claim(*database, id, delivery, watermark); });
  auto content = co_await std::move(claiming);
  if (!content.ok()) co_return content.error();

  auto delivering = deliver(chats_, id, state, std::move(*content));
  auto delivered = co_await std::move(delivering);
  if (!delivered.ok()) {
    // An internal failure may have reached the harness: the drafts stay claimed so they are never sent twice.
    if (EngineError::from(delivered.error()).kind == EngineError::Kind::Internal)
      co_return internal(delivered.error().to_string() + " " + reviews::kUncertainDelivery);
    // Any other refusal certainly did not: the drafts are pending again.
    auto releasing =
        rt::spawn_blocking([database, id, delivery] { return database->release_review_delivery(id, delivery); });
    auto released = co_await std::move(releasing);
    if (!released.ok()) co_return storage_error(released.error());
    co_return delivered.error();
  }

  const pr::ReviewSendResult result = *delivered;
  auto accepting = rt::spawn_blocking(
      [database, id, delivery, result] { return database->accept_review_delivery(id, delivery, result); });
  auto accepted = co_await std::move(accepting);
  if (!accepted.ok()) co_return storage_error(accepted.error());
  auto finishing = finish_review_delivery(session, id, delivery);
  auto finished = co_await std::move(finishing);
  if (!finished.ok()) co_return finished.error();
  co_return result;
}

rt::awaitable<Result<void>> Reviews::mark_reviewed(std::string id, std::optional<std::uint64_t> seq) {
  auto self = shared_from_this();
  auto found = chats_->table().require_session(id);
  if (!found.ok()) co_return found.error();
  SessionPtr session = std::move(*found);
  auto held = co_await session->hold_reviews();
  const std::uint64_t change = session->last_change().first;
  // No seq: everything the chat changed so far counts as reviewed.
  const std::uint64_t watermark = seq.value_or(change);
  if (auto valid = valid_watermark(watermark, change); !valid.ok()) co_return valid.error();
  auto op = rt::spawn_blocking([self, id, watermark] { return self->chats_->table().set_reviewed(id, watermark); });
  auto set = co_await std::move(op);
  co_return set;
}

}  // namespace qz::engine
