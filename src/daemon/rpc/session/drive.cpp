// Making chats and driving their turns: create, fork, restart, prompt, steer, interrupt and rewind.

#include "adapters/harness.hpp"
#include "daemon/agent_registry/resolve.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace {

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
  const std::string agent_id = p.agent_id.value_or(agent_registry::default_agent_id());
  auto run = agent_registry::resolve(agent_id);
  if (!run.ok()) co_return Outcome::fail(kInvalidParams, run.error().message());
  auto engine = ctx.engine;
  auto op = engine->chats().create_session(creation(std::move(run).value(), std::move(p)));
  auto made = co_await std::move(op);
  if (!made.ok()) co_return engine_failure(made.error());
  engine->services().refresh_models(agent_id);
  co_return present(*engine, std::move(*made));
}

rt::awaitable<Outcome> fork(RequestCtx ctx, pp::SessionForkParams p) {
  auto engine = ctx.engine;
  auto op = engine->chats().fork_session(std::move(p.session_id));
  auto forked = co_await std::move(op);
  if (!forked.ok()) co_return engine_failure(forked.error());
  co_return present(*engine, std::move(*forked));
}

rt::awaitable<Outcome> restart(RequestCtx ctx, pp::SessionGetParams p) {
  auto engine = ctx.engine;
  auto op = engine->chats().restart(std::move(p.session_id));
  auto restarted = co_await std::move(op);
  if (!restarted.ok()) co_return engine_failure(restarted.error());
  co_return present(*engine, std::move(*restarted));
}

rt::awaitable<Outcome> prompt(RequestCtx ctx, pp::SessionPromptParams p) {
  auto engine = ctx.engine;
  auto op = engine->chats().prompt(std::move(p.session_id), std::move(p.content));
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
    auto op = engine->chats().steer_with_file_references(std::move(p.session_id), std::move(p.text),
                                                 std::move(p.file_references));
    steered = co_await std::move(op);
  } else {
    auto op = engine->chats().steer(std::move(p.session_id), std::move(p.text));
    steered = co_await std::move(op);
  }
  if (!steered.ok()) co_return engine_failure(steered.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> interrupt(RequestCtx ctx, pp::SessionInterruptParams p) {
  auto engine = ctx.engine;
  // The pause holds even when the interrupt fails: the user asked the chat to stop taking work.
  if (engine->chats().get_session(p.session_id)) engine->services().pause_reception(p.session_id);
  auto op = engine->chats().interrupt(std::move(p.session_id), p.cancel_queued.value_or(false));
  auto stopped = co_await std::move(op);
  if (!stopped.ok()) co_return engine_failure(stopped.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> rewind(RequestCtx ctx, pp::SessionRewindParams p) {
  auto op = ctx.engine->chats().rewind(std::move(p.session_id), std::move(p.to));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return engine_failure(back.error());
  co_return json::Value::object();
}

}  // namespace qz::rpc::session
