#include "daemon/rpc/collab/runtime_tools.hpp"

#include "daemon/collab/parts.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/mcp/runtime_tools.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

Outcome tools_method(::qz::collab::PartsPtr parts, protocol::params::CollabToolsParams p) {
  auto harness = parts->chats->launcher().runtime_harness(p.runtime.secret);
  if (!harness.ok()) return refused(qz::collab::CollabError::unknown("unknown runtime credential"));
  return Outcome(mcp::runtime_tools(*harness));
}

rt::awaitable<Outcome> runtime_call(RequestCtx ctx, json::Value params, RunMethod run) {
  auto read = mcp::read_runtime_call(params);
  if (auto* refusal = std::get_if<mcp::Refusal>(&read)) co_return Outcome::fail(refusal->code, refusal->message);
  auto call = std::get<mcp::RuntimeCall>(std::move(read));
  auto running = run(ctx, call.rpc.method, std::move(call.rpc.params));
  auto outcome = co_await std::move(running);
  if (!outcome.ok()) co_return Outcome(mcp::runtime_failure(outcome.failure().code, outcome.failure().message));
  co_return Outcome(mcp::runtime_answer(call, std::move(outcome.result())));
}

}  // namespace qz::rpc::collab
