// Making chats and driving their turns: create, fork, restart, prompt, steer, interrupt and rewind.

#include "adapters/harness.hpp"
#include "daemon/agent_registry/resolve.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "protocol/params/session.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::session {

namespace {

namespace ev = protocol::events;

// The engine's request for a chat of the resolved agent: a native family, or an ACP agent by its id.
engine::CreateSessionParams creation(adapters::harness::ResolvedAgent run, pp::SessionCreateParams p) {
  engine::CreateSessionParams c;
  c.workspace_path = std::move(p.workspace_path);
  c.harness = std::string(protocol::ids::harness_name(run.harness));
  c.agent_id = std::move(run.agent);
  c.model = std::move(p.model);
  c.effort = std::move(p.effort);
  c.mode = std::move(p.mode);
  c.title = std::move(p.title);
  if (p.worktree) c.worktree = engine::WorktreeRequest{std::move(p.worktree->branch), std::move(p.worktree->base_ref)};
  c.approval_mode = std::move(p.approval_mode);
  c.issue = std::move(p.issue);
  c.account = std::move(p.account);
  return c;
}

}  // namespace

rt::awaitable<Outcome> create(RequestCtx ctx, pp::SessionCreateParams p) {
  const std::string agent_id = p.agent_id.value_or("codex");
  auto run = agent_registry::resolve(agent_id);
  if (!run.ok()) co_return Outcome::fail(kInvalidParams, run.error().message());
  auto engine = ctx.engine;
  auto op = engine->create_session(creation(std::move(run).value(), std::move(p)));
  auto made = co_await std::move(op);
  if (!made.ok()) co_return engine_failure(made.error());
  engine->services().refresh_models(agent_id);
  co_return present(*engine, std::move(*made));
}

rt::awaitable<Outcome> fork(RequestCtx ctx, pp::SessionForkParams p) {
  auto engine = ctx.engine;
  auto op = engine->fork_session(std::move(p.session_id));
  auto forked = co_await std::move(op);
  if (!forked.ok()) co_return engine_failure(forked.error());
  co_return present(*engine, std::move(*forked));
}

rt::awaitable<Outcome> restart(RequestCtx ctx, pp::SessionGetParams p) {
  auto engine = ctx.engine;
  auto session = engine->get_daemon_session(p.session_id);
  if (!session) co_return unknown_session(p.session_id);
  const std::uint64_t starts_before = session->bring_ups.load();
  const bool was_live = session->live_copy().has_value();
  {
    auto op = engine->ensure_live(p.session_id, session);
    auto live = co_await std::move(op);
    if (!live.ok()) co_return engine_failure(live.error());
  }
  // Only a start made while this call waited is recorded, once however many restarts shared it; a harness
  // that was already running is left as it was.
  if (!was_live) {
    auto turn = co_await session->turn_lock.lock();
    const std::uint64_t starts = session->bring_ups.load();
    if (starts > starts_before && session->starts_recorded < starts) {
      session->starts_recorded = starts;
      ev::EventPayload started = ev::AgentStarted{};
      auto op = engine->on_event_inner(p.session_id, session, std::move(started), std::nullopt, false);
      co_await std::move(op);
    }
  }
  co_return present(*engine, session->meta_copy());
}

rt::awaitable<Outcome> prompt(RequestCtx ctx, pp::SessionPromptParams p) {
  auto engine = ctx.engine;
  auto op = engine->prompt(std::move(p.session_id), std::move(p.content));
  auto turn = co_await std::move(op);
  if (!turn.ok()) co_return engine_failure(turn.error());
  json::Value out = json::Value::object();
  out["turn_id"] = std::move(*turn);
  co_return out;
}

rt::awaitable<Outcome> steer(RequestCtx ctx, pp::SessionSteerParams p) {
  auto engine = ctx.engine;
  Result<void> steered = ok();
  if (!p.file_references.empty()) {
    auto op = engine->steer_with_file_references(std::move(p.session_id), std::move(p.text),
                                                 std::move(p.file_references));
    steered = co_await std::move(op);
  } else {
    auto op = engine->steer(std::move(p.session_id), std::move(p.text));
    steered = co_await std::move(op);
  }
  if (!steered.ok()) co_return engine_failure(steered.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> interrupt(RequestCtx ctx, pp::SessionInterruptParams p) {
  auto engine = ctx.engine;
  // The pause holds even when the interrupt fails: the user asked the chat to stop taking work.
  if (engine->get_session(p.session_id)) engine->services().pause_reception(p.session_id);
  auto op = engine->interrupt(std::move(p.session_id), p.cancel_queued.value_or(false));
  auto stopped = co_await std::move(op);
  if (!stopped.ok()) co_return engine_failure(stopped.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> rewind(RequestCtx ctx, pp::SessionRewindParams p) {
  auto engine = ctx.engine;
  auto session = engine->get_daemon_session(p.session_id);
  if (!session) co_return unknown_session(p.session_id);
  // Never starts a harness: the running one goes back, or the call is refused.
  std::string id = p.session_id;
  auto find = [engine, session, id] { return engine->require_live(session, id); };
  auto finding = rt::spawn_blocking(std::move(find));
  auto live = co_await std::move(finding);
  if (!live.ok()) co_return engine_failure(live.error());
  auto op = live->adapter->rewind(live->handle, std::move(p.to));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return engine_failure(qz::engine::adapter_err(back.error()));
  co_return json::Value::object();
}

}  // namespace qz::rpc::session
