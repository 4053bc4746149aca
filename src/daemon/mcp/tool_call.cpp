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

void tool_call(const Serving& s, const RequestId& id, json::Value params) {
  auto name = string_at(params, "name");
  if (!name) return s.output->write(error_frame(id, -32602, "tools/call needs a tool name"));
  if (!listed(s.catalogue, *name)) return s.output->write(error_frame(id, -32602, "unknown tool: " + *name));
  json::Value args = json::Value::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return s.output->write(error_frame(id, -32602, "arguments must be an object"));
    args = std::move(*it);
  }
  const bool two = s.selection.contract >= 2;
  const bool cursor_kept = *name == "wait" && two;
  std::optional<std::string> saved = cursor_kept ? s.cursor->get() : std::nullopt;
  std::optional<std::string> machine = *name == "agents_list" ? string_at(args, "machine") : std::nullopt;

  auto mapped = rpc_for(*name, std::move(args), s.selection.contract, saved, std::nullopt);
  if (auto* refused = std::get_if<Refusal>(&mapped))
    return s.output->write(error_frame(id, refused->code, std::move(refused->message)));
  auto& rpc = std::get<Rpc>(mapped);

  std::variant<json::Value, Failure> outcome;
  auto request_id = string_at(rpc.params, "request_id");
  if (request_id) {
    outcome = s.daemon->call_idempotent(rpc.method, rpc.params);
  } else if (auto answer = s.daemon->call(rpc.method, rpc.params); answer.ok()) {
    outcome = std::move(*answer.value);
  } else {
    outcome = Failure::from(answer.error);
  }

  if (auto* failure = std::get_if<Failure>(&outcome))
    return s.output->write(result_frame(id, text_result(failure->explain(request_id), true)));
  auto answer = filter_machine(std::get<json::Value>(std::move(outcome)), machine);
  std::optional<std::string> next_cursor = cursor_kept ? string_at(answer, "cursor") : std::nullopt;
  auto frame = result_frame(id, text_result(render_answer(answer), false));
  if (!next_cursor) return s.output->write(std::move(frame));
  auto written = std::make_shared<Written>();
  s.output->write(std::move(frame), written);
  if (written->wait()) keep_cursor(s, *next_cursor);
}

}  // namespace qz::mcp
