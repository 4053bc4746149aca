#include "daemon/mcp/tool_call.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "daemon/mcp/frames.hpp"
#include "daemon/mcp/mapping.hpp"

namespace qz::mcp {
namespace {

bool listed(const json::Value& catalogue, const std::string& name) {
  for (const auto& t : catalogue)
    if (t.is_object() && t.value("name", "") == name) return true;
  return false;
}

std::optional<std::string> string_at(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The cursor reached the agent: keep it, then tell the daemon those events were received.
void keep_cursor(const Serving& s, const std::string& cursor) {
  if (auto err = s.cursor->replace(cursor))
    s.note("saving the wait cursor to " + s.cursor->file()->string() + ": " + *err);
  json::Value params = json::Value::object();
  params["cursor"] = cursor;
  auto acked = s.daemon->call("collab.ack", params);
  if (!acked.ok()) s.note("collab.ack: " + acked.error.text());
}

}  // namespace

std::variant<PreparedCall, std::string> prepare_call(const Serving& s, const RequestId& id, json::Value params) {
  auto name = string_at(params, "name");
  if (!name) return error_frame(id, -32602, "tools/call needs a tool name");
  if (!listed(s.catalogue, *name)) return error_frame(id, -32602, "unknown tool: " + *name);
  json::Value args = json::Value::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return error_frame(id, -32602, "arguments must be an object");
    args = std::move(*it);
  }
  const bool two = s.selection.contract >= 2;
  PreparedCall call;
  call.id = id;
  call.cursor_kept = *name == "wait" && two;
  std::optional<std::string> saved = call.cursor_kept ? s.cursor->get() : std::nullopt;
  call.machine = *name == "agents_list" ? string_at(args, "machine") : std::nullopt;

  auto mapped = rpc_for(*name, std::move(args), s.selection.contract, saved, std::nullopt);
  if (auto* refused = std::get_if<Refusal>(&mapped)) return error_frame(id, refused->code, std::move(refused->message));
  call.rpc = std::get<Rpc>(std::move(mapped));
  call.request_id = string_at(call.rpc.params, "request_id");
  return call;
}

bool runs_on_runtime(const PreparedCall& call) { return !call.request_id && !call.cursor_kept; }

std::string answer_frame(const PreparedCall& call, std::variant<json::Value, Failure> outcome) {
  if (auto* failure = std::get_if<Failure>(&outcome))
    return result_frame(call.id, text_result(failure->explain(call.request_id), true));
  auto answer = filter_machine(std::get<json::Value>(std::move(outcome)), call.machine);
  return result_frame(call.id, text_result(render_answer(answer), false));
}

void tool_call(const Serving& s, const PreparedCall& call) {
  std::variant<json::Value, Failure> outcome;
  if (call.request_id) {
    outcome = s.daemon->call_idempotent(call.rpc.method, call.rpc.params);
  } else if (auto answer = s.daemon->call(call.rpc.method, call.rpc.params); answer.ok()) {
    outcome = std::move(*answer.value);
  } else {
    outcome = Failure::from(answer.error);
  }

  std::optional<std::string> next_cursor;
  if (call.cursor_kept)
    if (auto* answer = std::get_if<json::Value>(&outcome)) next_cursor = string_at(*answer, "cursor");
  auto frame = answer_frame(call, std::move(outcome));
  if (!next_cursor) return s.output->write(std::move(frame));
  auto written = std::make_shared<Written>();
  s.output->write(std::move(frame), written);
  if (written->wait()) keep_cursor(s, *next_cursor);
}

}  // namespace qz::mcp
