// Sending the pending drafts into their chat as one review, and the reviewed watermark.
//
// A delivery is recorded under the client's id before the chat is given the review, so a retry, a lost
// connection or a restart can never deliver the same drafts twice: claimed (drafts taken, outcome open),
// accepted (the chat took it), completed (drafts gone, watermark raised), or released again when the chat
// certainly did not take it. The chat's review lock keeps one send (or watermark change) at a time.

#include <limits>

#include "daemon/rpc/review/frame.hpp"
#include "protocol/params/review.hpp"
#include "support/text.hpp"

namespace qz::rpc::review {

using engine::SessionPtr;

namespace {

constexpr std::size_t kMaxDeliveryId = 128;

// The excerpt's lines: split at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string_view> excerpt_lines(std::string_view excerpt) {
  std::vector<std::string_view> out;
  while (!excerpt.empty()) {
    const auto nl = excerpt.find('\n');
    std::string_view line = excerpt.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    excerpt.remove_prefix(nl + 1);
  }
  return out;
}

// Reads the chat's pending drafts, renders them and claims them under the delivery in one transaction.
Step<std::string> compose_and_claim(core::db::Db& db, const std::string& session_id, const std::string& delivery_id,
                                    std::uint64_t watermark) {
  auto pending = db.review_drafts(session_id, true);
  if (!pending.ok()) return storage_failure(pending.error());
  if (pending->empty()) {
    auto all = db.review_drafts(session_id, false);
    if (!all.ok()) return storage_failure(all.error());
    if (!all->empty()) return uncertain_delivery();
    return wire::RpcError{kInvalidParams, "nothing to send: no draft comments"};
  }
  std::string content = compose(*pending);
  std::vector<std::string> ids;
  ids.reserve(pending->size());
  for (const auto& d : *pending) ids.push_back(d.id);
  if (auto claimed = db.claim_review_delivery(session_id, delivery_id, watermark, content, ids); !claimed.ok())
    return storage_failure(claimed.error());
  return content;
}

// Hands the review to the chat: steering while its turn runs and its harness can steer, else a prompt.
rt::awaitable<Result<pr::ReviewSendResult>> deliver(EnginePtr e, std::string session_id,
                                                   protocol::ids::SessionState state, std::string content) {
  bool steer = false;
  if (state != protocol::ids::SessionState::idle) {
    auto caps = e->capabilities(session_id);
    steer = caps.ok() && caps->steer;
  }
  if (steer) {
    auto op = e->steer(session_id, std::move(content));
    auto steered = co_await std::move(op);
    if (!steered.ok()) co_return steered.error();
    co_return pr::ReviewSendResult{std::nullopt, true};
  }
  adapters::ContentBlocks blocks{protocol::items::TextBlock{std::move(content)}};
  auto op = e->prompt(session_id, std::move(blocks));
  auto turn = co_await std::move(op);
  if (!turn.ok()) co_return turn.error();
  co_return pr::ReviewSendResult{std::move(*turn), false};
}

}  // namespace

std::optional<wire::RpcError> validate_watermark(std::uint64_t watermark, std::uint64_t change_seq) {
  constexpr auto kStorable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (watermark <= change_seq && watermark <= kStorable) return std::nullopt;
  return wire::RpcError{kInvalidParams, "reviewed watermark is beyond the session's completed changes"};
}

wire::RpcError uncertain_delivery() {
  return {kInternal,
          "Review delivery acceptance is unknown. Check the agent's transcript before deleting these drafts; "
          "recreate them only if delivery did not occur. They will not be sent again automatically."};
}

std::string compose(const std::vector<pr::ReviewComment>& drafts) {
  std::string out = "Review comments on your changes:\n";
  for (const auto& d : drafts) {
    if (!d.path) continue;
    out += "\n" + *d.path + ":" + std::to_string(d.line_start);
    if (d.line_start < d.line_end) out += "-" + std::to_string(d.line_end);
    out += "\n";
    for (std::string_view line : excerpt_lines(d.excerpt)) {
      out += "> ";
      out += line;
      out += "\n";
    }
    out += d.body + "\n";
  }
  for (const auto& d : drafts)
    if (!d.path) out += "\n(overall) " + d.body + "\n";
  return out;
}

rt::awaitable<Step<Done>> finish_delivery(EnginePtr e, SessionPtr session, std::string session_id,
                                          std::string delivery_id) {
  auto db = e->db;
  auto op = on_db([db, session_id, delivery_id] { return db->finish_review_delivery(session_id, delivery_id); });
  auto finished = co_await std::move(op);
  if (!finished.ok()) co_return finished.failure();
  std::optional<std::uint64_t> reviewed;
  if (*finished) reviewed = static_cast<std::uint64_t>(**finished);
  e->note_reviewed(session, reviewed);
  co_return Done{};
}

rt::awaitable<Outcome> send(EnginePtr e, pp::ReviewSendParams p) {
  const std::string id = std::move(p.session_id);
  const std::string delivery = std::move(p.delivery_id);  // kept as sent, blanks included
  const std::uint64_t watermark = p.reviewed_seq;
  if (text::trim(delivery).empty() || delivery.size() > kMaxDeliveryId)
    co_return Outcome::fail(kInvalidParams, "delivery_id must contain 1..=128 bytes");
  auto found = e->require_session(id);
  if (!found.ok()) co_return engine_failure(found.error());
  SessionPtr session = std::move(*found);
  auto held = co_await session->review_lock.lock();
  auto db = e->db;

  // A delivery id seen before: its recorded outcome, never a second delivery.
  auto looking = on_db([db, id, delivery] { return db->review_delivery(id, delivery); });
  auto earlier = co_await std::move(looking);
  if (!earlier.ok()) co_return earlier.failure();
  if (*earlier) {
    const core::db::ReviewDelivery& d = **earlier;
    if (static_cast<std::uint64_t>(d.reviewed_seq) != watermark)
      co_return Outcome::fail(kInvalidParams, "delivery_id already belongs to a different reviewed watermark");
    if (!d.result) co_return uncertain_delivery();
    auto finishing = finish_delivery(e, session, id, delivery);
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return finished.failure();
    co_return encode(*d.result);
  }

  if (auto refused = validate_watermark(watermark, session->last_change().first)) co_return *refused;

  // Deliveries the chat took whose finishing was cut short are finished first, oldest first.
  auto listing = on_db([db, id] { return db->unfinished_review_deliveries(id); });
  auto unfinished = co_await std::move(listing);
  if (!unfinished.ok()) co_return unfinished.failure();
  for (const std::string& other : *unfinished) {
    auto finishing = finish_delivery(e, session, id, other);
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return finished.failure();
  }

  const protocol::ids::SessionState state = session->meta_copy().state;
  auto claiming = blocking([db, id, delivery, watermark] { return compose_and_claim(*db, id, delivery, watermark); });
  auto content = co_await std::move(claiming);
  if (!content.ok()) co_return content.failure();

  auto delivering = deliver(e, id, state, std::move(*content));
  auto delivered = co_await std::move(delivering);
  if (!delivered.ok()) {
    const wire::RpcError why = engine_failure(delivered.error());
    // An internal failure may have reached the harness: the drafts stay claimed so they are never sent twice.
    if (why.code == kInternal) co_return Outcome::fail(kInternal, why.message + " " + uncertain_delivery().message);
    // Any other refusal certainly did not: the drafts are pending again.
    auto releasing = on_db([db, id, delivery] { return db->release_review_delivery(id, delivery); });
    auto released = co_await std::move(releasing);
    if (!released.ok()) co_return released.failure();
    co_return why;
  }

  const pr::ReviewSendResult result = *delivered;
  auto accepting = on_db([db, id, delivery, result] { return db->accept_review_delivery(id, delivery, result); });
  auto accepted = co_await std::move(accepting);
  if (!accepted.ok()) co_return accepted.failure();
  auto finishing = finish_delivery(e, session, id, delivery);
  auto finished = co_await std::move(finishing);
  if (!finished.ok()) co_return finished.failure();
  co_return encode(result);
}

rt::awaitable<Outcome> set_reviewed(EnginePtr e, pp::SessionSetReviewedParams p) {
  const std::string id = std::move(p.session_id);
  auto found = e->require_session(id);
  if (!found.ok()) co_return engine_failure(found.error());
  SessionPtr session = std::move(*found);
  auto held = co_await session->review_lock.lock();
  const std::uint64_t change = session->last_change().first;
  // No seq: everything the chat changed so far counts as reviewed.
  const std::uint64_t watermark = p.seq.value_or(change);
  if (auto refused = validate_watermark(watermark, change)) co_return *refused;
  auto op = blocking([e, id, watermark]() -> Outcome {
    if (auto set = e->set_reviewed(id, watermark); !set.ok()) return engine_failure(set.error());
    return empty_object();
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc::review
