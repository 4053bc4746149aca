// Draft comments: added one at a time on lines of a chat's checkout, listed, deleted. They wait until the
// next `review.send` takes them.

#include "daemon/rpc/review/frame.hpp"
#include "protocol/params/review.hpp"

namespace qz::rpc::review {

rt::awaitable<Outcome> comment_add(EnginePtr e, pr::ReviewCommentAddParams p) {
  auto op = e->reviews().add_review_comment(std::move(p));
  auto added = co_await std::move(op);
  if (!added.ok()) co_return engine_failure(added.error());
  json::Value out = json::Value::object();
  out["comment"] = json::to_tree(*added);
  co_return out;
}

rt::awaitable<Outcome> comment_list(EnginePtr e, pp::ReviewCommentListParams p) {
  auto op = e->reviews().review_comments(std::move(p.session_id));
  auto drafts = co_await std::move(op);
  if (!drafts.ok()) co_return engine_failure(drafts.error());
  json::Value out = json::Value::object();
  out["comments"] = json::to_tree(*drafts);
  co_return out;
}

rt::awaitable<Outcome> comment_delete(EnginePtr e, pp::ReviewCommentDeleteParams p) {
  auto op = e->reviews().delete_review_comment(std::move(p.comment_id));
  auto deleted = co_await std::move(op);
  if (!deleted.ok()) co_return engine_failure(deleted.error());
  co_return empty_object();
}

}  // namespace qz::rpc::review
