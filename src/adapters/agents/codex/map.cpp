/*
 * Translates Codex's JSON into the chat's protocol types and approval decisions back into JSON.
 * The functions share no state and depend only on their arguments. Items dispatch on their "type";
 * one that is unknown or has no type becomes a generic tool call carrying the whole JSON, so
 * nothing is lost.
 */
#include "adapters/agents/codex/map.hpp"

#include <string>
#include <vector>

#include "adapters/agents/codex/read.hpp"

namespace qz::adapters::agents::codex::map {

namespace it = protocol::items;
namespace ap = protocol::approvals;
using read::member;
using read::text;

namespace {

// Non-strings are skipped without leaving a separator: "a", 1, "b" joined by a comma gives "a,b".
// An empty string still counts as an element. A null pointer or a non-array gives an empty string.
std::string joined_strings(const json::Value* arr, std::string_view sep) {
  std::string out;
  if (arr == nullptr || !arr->is_array()) return out;
  bool first = true;
  for (const auto& e : *arr) {
    if (!e.is_string()) continue;
    if (!first) out += sep;
    out += e.get<std::string>();
    first = false;
  }
  return out;
}

it::ItemPayload generic_tool(std::string name, json::Value input) {
  return it::ToolCall{std::move(name), std::move(input), "", it::ToolKind::other, std::nullopt};
}

// Looks only at line starts. Content lines in a unified diff begin with a space, plus or minus, so
// a changed file that mentions such a header does not match.
bool has_git_header(std::string_view diff) {
  std::size_t pos = 0;
  while (pos <= diff.size()) {
    auto nl = diff.find('\n', pos);
    auto line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("diff --git ")) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Completes a bare diff so that it names its file. For "/src/a.c" and a diff starting at "@@", it
// prepends "diff --git a/src/a.c b/src/a.c", "--- a/src/a.c" and "+++ b/src/a.c". A diff that
// already starts with "--- " gets just the first of these, and an empty one stays empty.
std::string with_header(const std::string& path, const std::string& diff) {
  if (diff.empty() || has_git_header(diff)) return diff;
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  std::string head = "diff --git a/" + std::string(p) + " b/" + std::string(p) + "\n";
  if (diff.starts_with("--- ")) return head + diff;
  return head + "--- a/" + std::string(p) + "\n+++ b/" + std::string(p) + "\n" + diff;
}

// Folds all changes of the item into one payload; `paths` and `diffs` grow together, so one index
// serves both.
it::ItemPayload file_change(const json::Value& item) {
  std::vector<std::string> paths, diffs;
  if (const auto* changes = member(item, "changes"); changes != nullptr && changes->is_array()) {
    for (const auto& c : *changes) {
      paths.push_back(text(c, "path"));
      diffs.push_back(with_header(paths.back(), text(c, "diff")));
    }
  }
  it::FileChange fc;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) {
      fc.path += ", ";
      fc.diff.unified += "\n";
    }
    fc.path += paths[i];
    fc.diff.unified += diffs[i];
    // A blank path still takes its place in the joined `path` but is left out of the list: "a.c"
    // and "" give "a.c, " and a list holding only "a.c".
    bool blank = paths[i].find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (!blank) fc.paths.push_back(paths[i]);
  }
  // A missing status compares unequal, so it reads as not applied.
  fc.applied = read::str(item, "status") == "completed";
  return fc;
}

}  // namespace

it::ItemPayload map_item_payload(const json::Value& item) {
  if (!item.is_object()) return generic_tool("", item);
  auto type = read::str(item, "type");
  if (!type) return generic_tool("", item);
  const std::string& t = *type;
  if (t == "userMessage") {
    it::UserMessage m;
    if (const auto* content = member(item, "content"); content != nullptr && content->is_array()) {
      for (const auto& e : *content) {
        auto kind = read::str(e, "type");
        if (!kind) continue;
        if (*kind == "text") m.content.push_back(it::TextBlock{text(e, "text")});
        else if (*kind == "image" || *kind == "localImage")
          m.content.push_back(it::ImageBlock{"image/*", text(e, "url")});
      }
    }
    return m;
  }
  if (t == "agentMessage") return it::AgentMessage{{it::TextBlock{text(item, "text")}}};
  if (t == "reasoning") {
    it::Reasoning r;
    r.summary = joined_strings(member(item, "summary"), "\n");
    // With no content the detail keeps its default instead of being set to an empty string.
    if (const auto* c = member(item, "content"); c != nullptr && c->is_array() && !c->empty())
      r.detail = joined_strings(c, "\n");
    return r;
  }
  if (t == "commandExecution") {
    it::CommandExec c;
    c.command = text(item, "command");
    c.cwd = text(item, "cwd");
    c.output = text(item, "aggregatedOutput");
    // Narrowing through unsigned types keeps the low 32 bits, so a code reported as 4294967295
    // becomes -1.
    if (auto code = read::integer(member(item, "exitCode")))
      c.exit = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code)));
    return c;
  }
  if (t == "fileChange") return file_change(item);
  if (t == "mcpToolCall") {
    it::ToolCall c;
    c.name = "mcp__" + text(item, "server") + "__" + text(item, "tool");
    // Absent arguments become a JSON null.
    const auto* args = member(item, "arguments");
    c.input = args ? *args : json::Value();
    const auto* err = member(item, "error");
    const auto* res = member(item, "result");
    // An error takes precedence over a result, and a null member counts as absent.
    if (err != nullptr && !err->is_null()) c.output = text(*err, "message");
    else if (res != nullptr && !res->is_null()) c.output = res->dump();
    c.kind = it::ToolKind::mcp;
    return c;
  }
  if (t == "dynamicToolCall") {
    it::ToolCall c;
    c.name = text(item, "tool");
    const auto* args = member(item, "arguments");
    c.input = args ? *args : json::Value();
    if (const auto* ci = member(item, "contentItems")) c.output = ci->dump();
    return c;
  }
  // Named after the tool if there is one, otherwise after the item type; the input is the whole
  // item in both cases.
  if (t == "collabAgentToolCall") {
    auto tool = text(item, "tool");
    if (!tool.empty()) return generic_tool(std::move(tool), item);
    return generic_tool(t, item);
  }
  if (t == "webSearch") return it::WebSearch{text(item, "query"), {}};
  if (t == "plan") return it::Plan{{it::PlanStep{text(item, "text"), "active"}}};
  return generic_tool(t, item);
}

// Gives a code only for an exceeded usage limit. The window is inferred from the last known usage,
// weekly first: with both at 100 percent, the weekly window and its reset time are reported. If
// neither has reached 100, the code is still returned, with no window chosen here.
std::optional<protocol::events::TurnErrorCode> turn_error_code(const json::Value& error,
                                                               const protocol::events::UsageInfo& usage) {
  if (read::str(error, "codexErrorInfo") != "usageLimitExceeded") return std::nullopt;
  protocol::events::RateLimited r;
  if (usage.weekly_used_pct && *usage.weekly_used_pct >= 100.0) {
    r.window = protocol::events::LimitWindow::weekly;
    r.resets_at_ms = usage.weekly_resets_at_ms;
  } else if (usage.session_used_pct && *usage.session_used_pct >= 100.0) {
    r.window = protocol::events::LimitWindow::session;
    r.resets_at_ms = usage.session_resets_at_ms;
  }
  return protocol::events::TurnErrorCode{r};
}

namespace {

json::Value decision_of(json::Value d) {
  json::Value out = json::Value::object();
  out["decision"] = std::move(d);
  return out;
}

}  // namespace

// A persistent allow whose rule is an array sends that rule back nested under
// "acceptWithExecpolicyAmendment"; with any other rule it falls back to a plain "accept". A
// decision that is neither allow nor deny becomes "cancel".
json::Value command_execution_decision(const ap::ApprovalDecision& decision) {
  if (const auto* allow = std::get_if<ap::Allow>(&decision)) {
    if (std::holds_alternative<ap::SessionScope>(allow->scope)) return decision_of("acceptForSession");
    if (const auto* persist = std::get_if<ap::PersistScope>(&allow->scope); persist && persist->rule.is_array()) {
      json::Value amendment = json::Value::object();
      amendment["execpolicy_amendment"] = persist->rule;
      json::Value wrapped = json::Value::object();
      wrapped["acceptWithExecpolicyAmendment"] = std::move(amendment);
      return decision_of(std::move(wrapped));
    }
    return decision_of("accept");
  }
  if (std::holds_alternative<ap::Deny>(decision)) return decision_of("decline");
  return decision_of("cancel");
}

// There is no persistent form here, so a persistent allow is sent as a plain "accept".
json::Value file_change_decision(const ap::ApprovalDecision& decision) {
  if (const auto* allow = std::get_if<ap::Allow>(&decision))
    return decision_of(std::holds_alternative<ap::SessionScope>(allow->scope) ? "acceptForSession" : "accept");
  if (std::holds_alternative<ap::Deny>(decision)) return decision_of("decline");
  return decision_of("cancel");
}

// A goal without an objective is no goal. A missing status counts as "active".
std::optional<protocol::session::GoalInfo> map_goal(const json::Value& goal) {
  auto objective = read::str(goal, "objective");
  if (!objective) return std::nullopt;
  protocol::session::GoalInfo g;
  g.objective = std::move(*objective);
  if (auto status = read::str(goal, "status")) {
    // Turns camel case into snake case: "budgetLimited" becomes "budget_limited".
    for (char c : *status) {
      if (c >= 'A' && c <= 'Z') {
        g.status += '_';
        g.status += static_cast<char>(c - 'A' + 'a');
      } else {
        g.status += c;
      }
    }
  } else {
    g.status = "active";
  }
  g.iterations = 0;
  g.tokens_used = read::count(goal, "tokensUsed");
  g.token_budget = read::count(goal, "tokenBudget");
  g.time_used_seconds = read::count(goal, "timeUsedSeconds");
  return g;
}

}  // namespace qz::adapters::agents::codex::map
