// Making chats and driving their turns: create, fork, restart, prompt, steer, interrupt and rewind.

#include "daemon/rpc/session/frame.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace {

// The engine's request for a chat; the engine settles its harness from the agent.
engine::CreateSessionParams creation(pp::SessionCreateParams p) {
  // Each field is moved out of p, which is this function's own copy, so the caller's struct is not
  // touched here. The agent id is not carried over: create passes it to the launcher as a separate
  // argument.
  engine::CreateSessionParams c;
  c.workspace_path = std::move(p.workspace_path);
  c.model = std::move(p.model);
  c.effort = std::move(p.effort);
  c.mode = std::move(p.mode);
  c.title = std::move(p.title);
  // Without a worktree in the request, c.worktree stays unset. With one, branch and base_ref
  // travel together in a single WorktreeRequest.
  if (p.worktree) c.worktree = engine::WorktreeRequest{std::move(p.worktree->branch), std::move(p.worktree->base_ref)};
  c.approval_mode = std::move(p.approval_mode);
  c.issue = std::move(p.issue);
  c.account = std::move(p.account);
  return c;
}

}  // namespace

rt::awaitable<Outcome> create(RequestCtx ctx, pp::SessionCreateParams p) {
  auto engine = ctx.engine();
  // Taken out in its own statement because the call below moves the whole of p into creation().
  // C++ leaves the order of a call's arguments open, so moving p.agent_id inside that call could
  // read a struct already emptied.
  auto agent = std::move(p.agent_id);
  auto op = engine->chats().launcher().create_requested(creation(std::move(p)), std::move(agent));
  auto made = co_await std::move(op);
  if (!made.ok()) co_return engine_failure(made.error());
  co_return present(*engine, std::move(*made));
}

rt::awaitable<Outcome> fork(RequestCtx ctx, pp::SessionForkParams p) {
  auto engine = ctx.engine();
  auto op = engine->chats().launcher().fork_session(std::move(p.session_id));
  auto forked = co_await std::move(op);
  if (!forked.ok()) co_return engine_failure(forked.error());
  co_return present(*engine, std::move(*forked));
}

// Shares SessionGetParams with get and checkouts, since a session id is all it reads. Like create
// and fork it answers the chat's record, so the client gets the record the launcher handed back.
rt::awaitable<Outcome> restart(RequestCtx ctx, pp::SessionGetParams p) {
  auto engine = ctx.engine();
  auto op = engine->chats().launcher().restart(std::move(p.session_id));
  auto restarted = co_await std::move(op);
  if (!restarted.ok()) co_return engine_failure(restarted.error());
  co_return present(*engine, std::move(*restarted));
}

rt::awaitable<Outcome> prompt(RequestCtx ctx, pp::SessionPromptParams p) {
  auto engine = ctx.engine();
  auto op = engine->chats().turns().prompt(std::move(p.session_id), std::move(p.content));
  auto turn = co_await std::move(op);
  if (!turn.ok()) co_return engine_failure(turn.error());
  // The reply is {"turn_id": ...}, built once the engine has accepted the prompt; a refusal has
  // already left through engine_failure.
  json::Value out = json::Value::object();
  out["turn_id"] = std::move(*turn);
  co_return out;
}

rt::awaitable<Outcome> steer(RequestCtx ctx, pp::SessionSteerParams p) {
  auto engine = ctx.engine();
  // Declared before the branches so that one failure check serves both. The initial ok() is only a
  // placeholder: whichever branch runs overwrites it.
  Result<void> steered = ok();
  // An empty list of file references takes the plain steer call. The session id and text are moved
  // in both branches, which is sound because just one of them runs.
  if (!p.file_references.empty()) {
    auto op = engine->chats().turns().steer_with_file_references(std::move(p.session_id), std::move(p.text),
                                                                 std::move(p.file_references));
    steered = co_await std::move(op);
  } else {
    auto op = engine->chats().turns().steer(std::move(p.session_id), std::move(p.text));
    steered = co_await std::move(op);
  }
  if (!steered.ok()) co_return engine_failure(steered.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> interrupt(RequestCtx ctx, pp::SessionInterruptParams p) {
  // A request that leaves out cancel_queued counts as false, so queued prompts are cancelled only
  // when the client asks for it.
  auto op = ctx.engine()->chats().turns().user_interrupt(std::move(p.session_id), p.cancel_queued.value_or(false));
  auto stopped = co_await std::move(op);
  if (!stopped.ok()) co_return engine_failure(stopped.error());
  co_return json::Value::object();
}

rt::awaitable<Outcome> rewind(RequestCtx ctx, pp::SessionRewindParams p) {
  auto op = ctx.engine()->chats().turns().rewind(std::move(p.session_id), std::move(p.to));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return engine_failure(back.error());
  co_return json::Value::object();
}

}  // namespace qz::rpc::session
