/*
 * Serves the collaboration tools to chats that reach them through a plugin: it builds the
 * catalogue, reads a call into a request, and shapes the request's answer or error as JSON. The
 * RuntimeCall made while reading must be kept until the answer arrives, because it records whether
 * a cursor is to be acknowledged and which machine to filter by. Nothing here sends the request
 * itself.
 */
#include "daemon/mcp/runtime_tools.hpp"

#include <algorithm>

#include "adapters/harness.hpp"
#include "daemon/mcp/daemon.hpp"
#include "daemon/mcp/frames.hpp"
#include "protocol/params/collab.hpp"

namespace qz::mcp {

namespace {

constexpr std::string_view kServer = "quillory";
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::string_view kCallForm = "invalid params: `collab.call` takes `runtime: {secret, session}`";

// These are the two tools for which `rpc_for` sends a `request_id`.
bool is_idempotent_tool(std::string_view tool) { return tool == "send" || tool == "dispatch"; }

Refusal refused(std::string message) { return Refusal{kInvalidParams, std::move(message)}; }

}  // namespace

json::Value runtime_tools(protocol::ids::Harness harness) {
  json::Value tools = tool_list(kRuntimeSelection);
  std::string named;
  for (auto& tool : tools) {
    // Read before the inserts below: they move the object's members, and any iterator into it.
    auto it = tool.find("name");
    const bool named_tool = it != tool.end() && it->is_string();
    const std::string name = named_tool ? it->get<std::string>() : std::string();
    const std::string id = adapters::harness::collab_tool_name(harness, kServer, name);
    tool["id"] = id;
    tool["idempotent"] = is_idempotent_tool(name);
    // An entry without a string name still gets its `id` and `idempotent` fields, but is left out
    // of the sentence that names the tools.
    if (!named_tool) continue;
    if (!named.empty()) named += ", ";
    named += "`" + name + "` is " + id;
  }
  json::Value out = json::Value::object();
  out["tools"] = std::move(tools);
  out["instructions"] =
      std::string(instructions(kRuntimeSelection)) + "\n\nIn this chat the quillory tools are named: " + named + ".";
  return out;
}

std::variant<RuntimeCall, Refusal> read_runtime_call(const json::Value& params) {
  if (!params.is_object()) return refused(std::string(kCallForm));
  // Checked ahead of the typed read so that a missing token is answered with the expected call
  // form; `call.token` is later dereferenced without a test.
  if (auto token = params.find("token"); token == params.end() || !token->is_string())
    return refused(std::string(kCallForm));
  auto read = json::from_tree<protocol::params::CollabCallParams>(params);
  if (!read.ok()) return refused("invalid params: " + read.error().message());
  auto call = std::move(*read);
  if (!call.arguments.is_object()) return refused("invalid params: `arguments` must be an object");

  // The call is held to the same catalogue that `runtime_tools` hands out, so a tool not listed
  // there is refused before any mapping.
  const json::Value catalogue = tool_list(kRuntimeSelection);
  const bool listed = std::any_of(catalogue.begin(), catalogue.end(), [&](const json::Value& t) {
    auto name = t.find("name");
    return name != t.end() && *name == call.tool;
  });
  if (!listed) return refused("unknown tool: " + call.tool);
  RuntimeCall out;
  out.wait = call.tool == "wait";
  // Read before `arguments` is moved into `rpc_for`, which does not forward `machine` for this
  // tool. A `machine` that is not a string is ignored, and the answer then stays unfiltered.
  if (call.tool == "agents_list")
    if (auto m = call.arguments.find("machine"); m != call.arguments.end() && m->is_string())
      out.machine = m->get<std::string>();
  // A cursor sent along with any other tool is not passed on as the saved one.
  const auto saved = out.wait ? call.cursor : std::nullopt;
  auto mapped = rpc_for(call.tool, std::move(call.arguments), kRuntimeSelection.contract, saved, call.request_id);
  if (auto* refusal = std::get_if<Refusal>(&mapped)) return std::move(*refusal);
  out.rpc = std::get<Rpc>(std::move(mapped));
  // Added after the mapping, from the call's own params: a `token` placed inside `arguments` was
  // dropped by `rpc_for` and cannot replace it.
  out.rpc.params["token"] = *call.token;
  return out;
}

json::Value runtime_answer(const RuntimeCall& call, json::Value result) {
  // Stays null unless a wait's answer is an object with a `cursor`; it is copied before `result`
  // can be moved into the filter.
  json::Value ack = nullptr;
  if (call.wait && result.is_object())
    if (auto cursor = result.find("cursor"); cursor != result.end()) ack = *cursor;
  if (call.machine) result = filter_machine(std::move(result), call.machine);
  json::Value out = json::Value::object();
  out["text"] = render_answer(result);
  out["is_error"] = false;
  out["ack"] = std::move(ack);
  return out;
}

json::Value runtime_failure(std::int64_t code, const std::string& message) {
  json::Value out = json::Value::object();
  out["text"] = Failure{Failure::Kind::rpc, code, message}.explain(std::nullopt);
  out["is_error"] = true;
  return out;
}

}  // namespace qz::mcp
