// Sending the pending drafts into their chat as one review, and the reviewed watermark.

#include "daemon/rpc/review/frame.hpp"
#include "protocol/params/review.hpp"

namespace qz::rpc::review {

wire::RpcError uncertain_delivery() { return {kInternal, engine::reviews::kUncertainDelivery}; }

rt::awaitable<Outcome> send(EnginePtr e, pp::ReviewSendParams p) {
  auto op = e->reviews().send_review(std::move(p.session_id), std::move(p.delivery_id), p.reviewed_seq);
  auto sent = co_await std::move(op);
  if (!sent.ok()) co_return engine_failure(sent.error());
  co_return encode(*sent);
}

rt::awaitable<Outcome> set_reviewed(EnginePtr e, pp::SessionSetReviewedParams p) {
  auto op = e->reviews().mark_reviewed(std::move(p.session_id), p.seq);
  auto marked = co_await std::move(op);
  if (!marked.ok()) co_return engine_failure(marked.error());
  co_return empty_object();
}

}  // namespace qz::rpc::review
