// What a review is run with: the queue of chats with changes, the diff to review with the watermark it
// covers, and reviewer chats started on another agent whose findings go back to the chat they review.

#include "daemon/rpc/collab/error.hpp"
#include "daemon/rpc/review/frame.hpp"
#include "daemon/rpc/worktree/worktree.hpp"
#include "protocol/params/review.hpp"

namespace qz::rpc::review {

rt::awaitable<Outcome> queue(EnginePtr e, NoParams) {
  json::Value out = json::Value::object();
  out["sessions"] = json::to_tree(e->reviews().review_queue());
  co_return out;
}

rt::awaitable<Outcome> diff(EnginePtr e, pp::ReviewDiffParams p) {
  auto op = e->reviews().review_diff(std::move(p.session_id), std::move(p.worktree_path), std::move(p.base_ref));
  auto diffed = co_await std::move(op);
  if (!diffed.ok()) co_return engine_failure(diffed.error());
  json::Value out = json::Value::object();
  out["files"] = worktree::diff_files_json(diffed->files);
  out["reviewed_seq"] = diffed->covered;
  co_return out;
}

rt::awaitable<Outcome> dispatch(EnginePtr e, pp::ReviewDispatchParams p) {
  auto op = e->reviews().dispatch_review(std::move(p.session_id), std::move(p.agent_id), std::move(p.checkout),
                                         std::move(p.base_ref));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return collab::to_rpc(std::move(answer).error());
  auto& started = *answer;
  json::Value out = json::Value::object();
  out["session_id"] = started.session_id;
  out["handle"] = std::move(started.handle);
  out["status"] = json::to_tree(started.status);
  co_return out;
}

rt::awaitable<Outcome> list(EnginePtr e, pp::ReviewListParams p) {
  auto op = e->reviews().review_list(std::move(p.session_id));
  auto listed = co_await std::move(op);
  if (!listed.ok()) co_return engine_failure(listed.error());
  co_return encode(*listed);
}

rt::awaitable<Outcome> forward(EnginePtr e, pp::ReviewForwardParams p) {
  auto op = e->reviews().forward_review(std::move(p.session_id));
  auto forwarded = co_await std::move(op);
  if (!forwarded.ok()) co_return engine_failure(forwarded.error());
  json::Value out = json::Value::object();
  out["turn_id"] = forwarded->turn_id;
  out["origin_session_id"] = forwarded->origin_session_id;
  co_return out;
}

}  // namespace qz::rpc::review
