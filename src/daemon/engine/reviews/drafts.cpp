// Draft comments: added one at a time on lines of a chat's checkout, listed, deleted. They wait until the
// next review send takes them.

#include <algorithm>
#include <string_view>

#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/reviews/reviews.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace pr = protocol::review;
using reviews::storage_error;

namespace {

// The excerpt's lines: split at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string_view> excerpt_lines(std::string_view excerpt) {
  // The views point into the caller's buffer, so they are valid only while that text lives.
  // "a\r\nb\n" gives "a" and "b", as nothing is left after the last line feed, while "a\n\nb"
  // keeps its blank middle line.
  std::vector<std::string_view> out;
  while (!excerpt.empty()) {
    const auto nl = excerpt.find('\n');
    std::string_view line = excerpt.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Must come before the cut below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    excerpt.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Error reviews::storage_error(const Error& e) { return internal(e.to_string()); }

std::string reviews::compose(const std::vector<pr::ReviewComment>& drafts) {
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

rt::awaitable<Result<pr::ReviewComment>> Reviews::add_review_comment(pr::ReviewCommentAddParams p) {
  if (auto s = chats_->table().require_session(p.session_id); !s.ok()) co_return s.error();
  std::string body(text::trim(p.body));
  if (body.empty()) co_return invalid_params("a comment needs a body");
  pr::ReviewComment c;
  c.id = "rc-" + text::uuid_v4_simple();
  c.session_id = std::move(p.session_id);
  c.checkout = std::move(p.checkout);
  // A path that is blank after trimming leaves the draft without one, which makes it an overall
  // comment when the review is composed.
  if (p.path) {
    std::string path(text::trim(*p.path));
    if (!path.empty()) c.path = std::move(path);
  }
  c.line_start = p.line_start;
  // Keeps the end from lying before the start: start 12 with end 0 is stored as 12 to 12, and
  // composed as plain "12".
  c.line_end = std::max(p.line_start, p.line_end);
  c.side = p.side.value_or("new");
  c.excerpt = std::move(p.excerpt);
  c.body = std::move(body);
  c.created_at_ms = static_cast<std::int64_t>(core::now_ms());
  auto database = db_;
  // The job holds its own reference to the store and its own copy of the draft, so it depends on
  // neither this object nor the coroutine's locals, and the draft is still whole to be returned
  // below.
  auto op = rt::spawn_blocking([database, c] { return database->add_review_draft(c); });
  auto added = co_await std::move(op);
  if (!added.ok()) co_return storage_error(added.error());
  co_return c;
}

rt::awaitable<Result<std::vector<pr::ReviewComment>>> Reviews::review_comments(std::string session_id) {
  if (auto s = chats_->table().require_session(session_id); !s.ok()) co_return s.error();
  auto database = db_;
  // The false asks for claimed drafts as well; sending passes true to get the pending ones alone.
  auto op = rt::spawn_blocking([database, session_id] { return database->review_drafts(session_id, false); });
  auto drafts = co_await std::move(op);
  if (!drafts.ok()) co_return storage_error(drafts.error());
  co_return std::move(*drafts);
}

rt::awaitable<Result<void>> Reviews::delete_review_comment(std::string comment_id) {
  auto database = db_;
  auto op = rt::spawn_blocking([database, comment_id] { return database->delete_review_draft(comment_id); });
  auto deleted = co_await std::move(op);
  if (!deleted.ok()) co_return storage_error(deleted.error());
  // The storage call can succeed and still have removed nothing, so its flag is checked apart from
  // its error.
  if (!*deleted) co_return not_found("unknown comment " + comment_id);
  co_return ok();
}

}  // namespace qz::engine
