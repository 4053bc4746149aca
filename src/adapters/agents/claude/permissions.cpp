#include "adapters/agents/claude/permissions.hpp"

#include <variant>

namespace qz::adapters::agents::claude::map {

using protocol::items::ToolKind;

namespace {

std::string text_of(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool text_member_is(const json::Value& v, const char* key, std::string_view want) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

json::Value deny_response(const std::optional<std::string>& message) {
  json::Value a = json::Value::object();
  a["behavior"] = "deny";
  a["message"] = message.value_or("denied");
  return a;
}

AllowAnswer allow_response(const std::optional<json::Value>& updated_input,
                           const protocol::approvals::AllowScope& scope, const json::Value& request) {
  AllowAnswer out;
  out.answer = json::Value::object();
  out.answer["behavior"] = "allow";
  if (updated_input) out.answer["updatedInput"] = *updated_input;
  std::optional<json::Value> update;
  if (std::holds_alternative<protocol::approvals::OnceScope>(scope)) return out;
  if (std::holds_alternative<protocol::approvals::SessionScope>(scope)) {
    if (request.is_object()) {
      auto it = request.find("permission_suggestions");
      if (it != request.end() && it->is_array()) {
        for (const auto& s : *it) {
          if (text_member_is(s, "type", "setMode") && text_member_is(s, "destination", "session")) {
            update = s;
            break;
          }
        }
      }
    }
  } else {
    const auto& rule = std::get<protocol::approvals::PersistScope>(scope).rule;
    if (rule.is_object()) {
      auto it = rule.find("type");
      if (it != rule.end() && it->is_string()) update = rule;
    }
  }
  if (!update) {
    out.fell_back = true;
    return out;
  }
  json::Value list = json::Value::array();
  list.push_back(std::move(*update));
  out.answer["updatedPermissions"] = std::move(list);
  return out;
}

protocol::approvals::RuleSuggestion map_suggestion(const json::Value& suggestion) {
  protocol::approvals::RuleSuggestion out;
  out.rule = suggestion;
  const std::string type = text_of(suggestion, "type");
  const std::string destination = text_of(suggestion, "destination");
  if (type == "setMode")
    out.label = "Switch permission mode to " + text_of(suggestion, "mode") + " (" + destination + ")";
  else if (type == "addRules")
    out.label = "Add rule(s) for " + text_of(suggestion, "behavior") + " (" + destination + ")";
  else if (type == "replaceRules")
    out.label = "Replace rule(s) for " + text_of(suggestion, "behavior") + " (" + destination + ")";
  else if (type == "addDirectories") out.label = "Allow access to additional directories (" + destination + ")";
  else out.label = type;
  return out;
}

ToolKind tool_kind(std::string_view n) {
  if (n == "Read" || n == "NotebookRead") return ToolKind::read;
  if (n == "Edit" || n == "Write" || n == "MultiEdit" || n == "NotebookEdit") return ToolKind::edit;
  if (n == "Bash" || n == "BashOutput" || n == "KillShell") return ToolKind::exec;
  if (n == "Grep" || n == "Glob") return ToolKind::search;
  if (n == "WebFetch" || n == "WebSearch") return ToolKind::fetch;
  if (n == "Task" || n == "Agent") return ToolKind::task;
  if (n.size() >= 5 && n.substr(0, 5) == "mcp__") return ToolKind::mcp;
  return ToolKind::other;
}

}  // namespace qz::adapters::agents::claude::map
