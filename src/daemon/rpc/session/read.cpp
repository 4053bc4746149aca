// Reading chats: one record, the list with its long-poll, and the checkouts a chat worked in.

#include <algorithm>
#include <chrono>

#include "daemon/engine/worktrees/session_checkouts.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "daemon/rpc/worktree/worktree.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace {

using protocol::session::SessionListResult;

// A list call never holds its connection's request longer than this.
constexpr std::uint32_t kMaxListWaitMs = 25000;

// SessionListResult as its record writer writes it: the rows as the engine keeps them (answered without a
// copy), or `unchanged`.
Outcome listing(const engine::SessionListing& l) {
  if (!l.rows) {
    SessionListResult r;
    r.list_version = l.version;
    r.unchanged = true;
    return json::to_tree(r);
  }
  return Outcome::text("{\"list_version\":" + std::to_string(l.version) + ",\"sessions\":", l.rows, "}");
}

rt::awaitable<Outcome> listing_when_changed(rt::awaitable<engine::SessionListing> op) {
  auto listed = co_await std::move(op);
  co_return listing(listed);
}

}  // namespace

rt::awaitable<Outcome> get(RequestCtx ctx, pp::SessionGetParams p) {
  auto meta = ctx.engine()->chats().table().get_session(p.session_id);
  if (!meta) co_return unknown_session(p.session_id);
  co_return present(*ctx.engine(), std::move(*meta));
}

Started list(RequestCtx ctx, pp::SessionListParams p) {
  const bool include_hidden = p.include_hidden.value_or(true);
  const std::uint32_t wait_ms = std::min(p.wait_ms.value_or(0), kMaxListWaitMs);
  auto listed = ctx.engine()->chats().table().session_listing(p.since_version, wait_ms, include_hidden);
  if (auto* now = std::get_if<engine::SessionListing>(&listed)) return listing(*now);
  return listing_when_changed(std::move(std::get<rt::awaitable<engine::SessionListing>>(listed)));
}

rt::awaitable<Outcome> checkouts(RequestCtx ctx, pp::SessionGetParams p) {
  auto engine = ctx.engine();
  // Attribution runs git in every checkout the chat touched.
  std::string id = std::move(p.session_id);
  auto read = [engine, id]() -> Outcome {
    auto rows = engine->worktrees().session_checkouts(id);
    if (!rows.ok()) return engine_failure(rows.error());
    return Outcome(json::Value{{"checkouts", worktree::checkouts_json(*rows)}});
  };
  auto op = blocking(std::move(read));
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc::session
