#include "daemon/rpc/collab/runtime_tools.hpp"

#include <algorithm>

#include "adapters/harness.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/mcp/catalogue.hpp"
#include "daemon/mcp/daemon.hpp"
#include "daemon/mcp/frames.hpp"
#include "daemon/mcp/mapping.hpp"
#include "daemon/rpc/methods.hpp"

namespace qz::rpc::collab {

using qz::collab::CollabError;

namespace {

constexpr std::string_view kServer = "quillory";
constexpr std::string_view kCallForm = "invalid params: `collab.call` takes `runtime: {secret, session}`";

// The catalogue a runtime's chats get: a chat of this daemon at the current contract.
const mcp::Selection kRuntimeSelection{2, false, false};

bool is_idempotent_tool(std::string_view tool) { return tool == "send" || tool == "dispatch"; }

}  // namespace

json::Value runtime_tools(protocol::ids::Harness harness) {
  json::Value tools = mcp::tool_list(kRuntimeSelection);
  std::string named;
  for (auto& tool : tools) {
    auto it = tool.find("name");
    const std::string name = it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
    const std::string id = adapters::harness::collab_tool_name(harness, kServer, name);
    tool["id"] = id;
    tool["idempotent"] = is_idempotent_tool(name);
    if (it == tool.end() || !it->is_string()) continue;
    if (!named.empty()) named += ", ";
    named += "`" + name + "` is " + id;
  }
  json::Value out = json::Value::object();
  out["tools"] = std::move(tools);
  out["instructions"] = std::string(mcp::instructions(kRuntimeSelection)) +
                        "\n\nIn this chat the quillory tools are named: " + named + ".";
  return out;
}

Outcome tools_method(RequestCtx ctx, protocol::params::CollabToolsParams p) {
  auto harness = ctx.engine->chats().runtime_harness(p.runtime.secret);
  if (!harness.ok()) return Outcome(qz::collab::to_rpc(CollabError::unknown("unknown runtime credential")));
  return Outcome(runtime_tools(*harness));
}

rt::awaitable<Outcome> runtime_call(RequestCtx ctx, json::Value params) {
  if (!params.is_object()) co_return Outcome::fail(kInvalidParams, std::string(kCallForm));
  if (auto token = params.find("token"); token == params.end() || !token->is_string())
    co_return Outcome::fail(kInvalidParams, std::string(kCallForm));
  auto read = json::from_tree<protocol::params::CollabCallParams>(params);
  if (!read.ok()) co_return Outcome::fail(kInvalidParams, "invalid params: " + read.error().message());
  auto call = std::move(*read);
  if (!call.arguments.is_object())
    co_return Outcome::fail(kInvalidParams, "invalid params: `arguments` must be an object");

  const json::Value catalogue = mcp::tool_list(kRuntimeSelection);
  const bool listed = std::any_of(catalogue.begin(), catalogue.end(), [&](const json::Value& t) {
    auto name = t.find("name");
    return name != t.end() && *name == call.tool;
  });
  if (!listed) co_return Outcome::fail(kInvalidParams, "unknown tool: " + call.tool);
  std::optional<std::string> machine;
  if (call.tool == "agents_list")
    if (auto m = call.arguments.find("machine"); m != call.arguments.end() && m->is_string())
      machine = m->get<std::string>();
  const auto saved = call.tool == "wait" ? call.cursor : std::nullopt;
  auto mapped = mcp::rpc_for(call.tool, std::move(call.arguments), kRuntimeSelection.contract, saved, call.request_id);
  if (auto* refused = std::get_if<mcp::Refusal>(&mapped)) co_return Outcome::fail(refused->code, refused->message);
  auto& rpc = std::get<mcp::Rpc>(mapped);
  rpc.params["token"] = *call.token;

  // The mapped method runs as its own row of the method table, with every rule of that method.
  auto running = qz::rpc::handle(ctx, rpc.method, std::move(rpc.params));
  auto outcome = co_await std::move(running);
  json::Value out = json::Value::object();
  if (!outcome.ok()) {
    const auto& failure = outcome.failure();
    out["text"] = mcp::Failure{mcp::Failure::Kind::rpc, failure.code, failure.message}.explain(std::nullopt);
    out["is_error"] = true;
    co_return Outcome(std::move(out));
  }
  json::Value value = std::move(outcome.result());
  json::Value ack = nullptr;
  if (call.tool == "wait" && value.is_object())
    if (auto cursor = value.find("cursor"); cursor != value.end()) ack = *cursor;
  if (machine) value = mcp::filter_machine(std::move(value), machine);
  out["text"] = mcp::render_answer(value);
  out["is_error"] = false;
  out["ack"] = std::move(ack);
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::collab
