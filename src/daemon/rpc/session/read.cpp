// Reading chats: one record, the list with its long-poll, and the checkouts a chat worked in.

#include <algorithm>
#include <chrono>

#include "daemon/engine/worktrees/session_checkouts.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace {

using protocol::session::SessionListResult;

// A list call never holds its connection's request longer than this.
constexpr std::uint32_t kMaxListWaitMs = 25000;

// SessionListResult as its record writer writes it, with the rows joined from the engine's cached texts.
Outcome full_list(engine::Engine& e, std::uint64_t version, bool include_hidden) {
  std::string text = "{\"list_version\":" + std::to_string(version) + ",\"sessions\":";
  e.chats().append_session_list(text, include_hidden);
  text.push_back('}');
  return Outcome::text(std::move(text));
}

json::Value unchanged(std::uint64_t version) {
  SessionListResult r;
  r.list_version = version;
  r.unchanged = true;
  return json::to_tree(r);
}

}  // namespace

rt::awaitable<Outcome> get(RequestCtx ctx, pp::SessionGetParams p) {
  auto meta = ctx.engine->chats().get_session(p.session_id);
  if (!meta) co_return unknown_session(p.session_id);
  co_return present(*ctx.engine, std::move(*meta));
}

rt::awaitable<Outcome> list(RequestCtx ctx, pp::SessionListParams p) {
  const bool include_hidden = p.include_hidden.value_or(true);
  const std::uint32_t wait_ms = std::min(p.wait_ms.value_or(0), kMaxListWaitMs);
  auto subs = ctx.engine->subs();
  const std::uint64_t current = subs->list_version();
  if (!p.since_version || *p.since_version != current) co_return full_list(*ctx.engine, current, include_hidden);
  if (wait_ms == 0) co_return unchanged(current);
  const std::uint64_t since = *p.since_version;
  auto waiting = subs->wait_list_change(since, std::chrono::milliseconds(wait_ms));
  const std::uint64_t now = co_await std::move(waiting);
  if (now == since) co_return unchanged(since);
  co_return full_list(*ctx.engine, now, include_hidden);
}

rt::awaitable<Outcome> checkouts(RequestCtx ctx, pp::SessionGetParams p) {
  auto engine = ctx.engine;
  // Attribution runs git in every checkout the chat touched.
  std::string id = std::move(p.session_id);
  auto read = [engine, id]() -> Outcome {
    auto rows = engine->worktrees().session_checkouts(id);
    if (!rows.ok()) return engine_failure(rows.error());
    return Outcome(json::Value{{"checkouts", checkouts::checkouts_json(*rows)}});
  };
  auto op = blocking(std::move(read));
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace qz::rpc::session
