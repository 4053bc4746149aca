#include "daemon/rpc/collab/runtime_tools.hpp"

#include "daemon/collab/error.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/mcp/runtime_tools.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

Outcome tools_method(::qz::collab::PartsPtr parts, protocol::params::CollabToolsParams p) {
  auto tools = mcp::runtime_tools(*parts->chats, p.runtime.secret);
  if (!tools) return refused(qz::collab::CollabError::unknown("unknown runtime credential"));
  return Outcome(std::move(*tools));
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
