// Draft comments: added one at a time on lines of a chat's checkout, listed, deleted. They wait until the
// next `review.send` takes them.

#include "core/paths.hpp"
#include "daemon/rpc/review/frame.hpp"
#include "protocol/params/review.hpp"
#include "support/text.hpp"

namespace qz::rpc::review {


rt::awaitable<Outcome> comment_add(EnginePtr e, pr::ReviewCommentAddParams p) {
  if (auto s = e->require_session(p.session_id); !s.ok()) co_return engine_failure(s.error());
  std::string body(text::trim(p.body));
  if (body.empty()) co_return Outcome::fail(kInvalidParams, "a comment needs a body");
  pr::ReviewComment c;
  c.id = "rc-" + text::uuid_v4_simple();
  c.session_id = std::move(p.session_id);
  c.checkout = std::move(p.checkout);
  if (p.path) {
    std::string path(text::trim(*p.path));
    if (!path.empty()) c.path = std::move(path);
  }
  c.line_start = p.line_start;
  c.line_end = std::max(p.line_start, p.line_end);
  c.side = p.side.value_or("new");
  c.excerpt = std::move(p.excerpt);
  c.body = std::move(body);
  c.created_at_ms = static_cast<std::int64_t>(core::now_ms());
  auto db = e->db;
  auto op = on_db([db, c] { return db->add_review_draft(c); });
  auto added = co_await std::move(op);
  if (!added.ok()) co_return added.failure();
  json::Value out = json::Value::object();
  out["comment"] = json::to_tree(c);
  co_return out;
}

rt::awaitable<Outcome> comment_list(EnginePtr e, pp::ReviewCommentListParams p) {
  if (auto s = e->require_session(p.session_id); !s.ok()) co_return engine_failure(s.error());
  auto db = e->db;
  std::string id = std::move(p.session_id);
  // Claimed drafts too: a send whose fate is unknown leaves them for the user to judge.
  auto op = on_db([db, id] { return db->review_drafts(id, false); });
  auto drafts = co_await std::move(op);
  if (!drafts.ok()) co_return drafts.failure();
  json::Value out = json::Value::object();
  out["comments"] = json::to_tree(*drafts);
  co_return out;
}

rt::awaitable<Outcome> comment_delete(EnginePtr e, pp::ReviewCommentDeleteParams p) {
  auto db = e->db;
  std::string id = std::move(p.comment_id);
  auto op = on_db([db, id] { return db->delete_review_draft(id); });
  auto deleted = co_await std::move(op);
  if (!deleted.ok()) co_return deleted.failure();
  if (!*deleted) co_return Outcome::fail(-32001, "unknown comment " + id);
  co_return empty_object();
}

}  // namespace qz::rpc::review
