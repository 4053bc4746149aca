// Cursor's question and plan requests (`cursor/ask_question`, `cursor/create_plan`) as interactions, and
// the user's decisions back as their results.

#include "adapters/agents/acp/cursor_map.hpp"

namespace qz::adapters::agents::acp::map {

namespace {

using json::Value;
namespace approvals = protocol::approvals;
namespace interactions = protocol::interactions;

// Expects an object; the caller tests is_object first and relies on `||` stopping there.
bool non_empty_string(const Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && !it->get<std::string>().empty();
}

std::optional<std::string> deny_reason(const approvals::ApprovalDecision& d) {
  if (auto* deny = std::get_if<approvals::Deny>(&d)) return deny->message;
  return std::nullopt;
}

}  // namespace

// Malformed options are skipped, not refused: of an entry with id and label and another with only
// an id, the first is kept. Anything but an array gives no options.
std::vector<interactions::InteractionOption> cursor_question_options(const Value& options) {
  std::vector<interactions::InteractionOption> out;
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    if (!o.is_object() || !o.contains("id") || !o["id"].is_string() || !o.contains("label") || !o["label"].is_string())
      continue;
    out.push_back({o["id"].get<std::string>(), o["label"].get<std::string>(), std::nullopt});
  }
  return out;
}

// One invalid question fails the whole request, unlike an invalid option, because each question
// needs an id to carry its answer back. An empty array passes and gives an interaction without
// questions.
Result<interactions::InteractionRequest> cursor_question_to_interaction(const Value& params) {
  if (!params.is_object() || !params.contains("questions") || !params["questions"].is_array())
    return Error(ErrorKind::invalid_params, "cursor/ask_question omitted questions");
  interactions::InteractionRequest r;
  r.kind = interactions::InteractionKind::questions;
  for (const auto& q : params["questions"]) {
    if (!q.is_object() || !non_empty_string(q, "id") || !non_empty_string(q, "prompt"))
      return Error(ErrorKind::invalid_params, "cursor/ask_question has an invalid question");
    interactions::InteractionQuestion iq;
    iq.id = q["id"].get<std::string>();
    iq.prompt = q["prompt"].get<std::string>();
    if (q.contains("options")) iq.options = cursor_question_options(q["options"]);
    iq.multiple = q.contains("allowMultiple") && q["allowMultiple"].is_boolean() && q["allowMultiple"].get<bool>();
    // The reply carries only the ids of selected options, so a free-text answer would have nowhere
    // to go.
    iq.allow_custom = false;
    iq.required = true;
    iq.secret = false;
    r.questions.push_back(std::move(iq));
  }
  r.title = params.contains("title") && params["title"].is_string() ? params["title"].get<std::string>() : "Questions";
  return r;
}

// The decision is checked against the request before anything is built. Deny then becomes
// "skipped", with its reason if there is one, CancelTurn becomes "cancelled", and the remaining
// decisions are read as answers.
Result<Value> cursor_question_response(const interactions::InteractionRequest& req,
                                       const approvals::ApprovalDecision& decision) {
  if (auto v = req.validate_decision(decision); !v.ok()) return std::move(v).error();
  Value inner = Value::object();
  if (std::holds_alternative<approvals::Deny>(decision)) {
    inner["outcome"] = "skipped";
    if (auto reason = deny_reason(decision)) inner["reason"] = *reason;
  } else if (std::holds_alternative<approvals::CancelTurn>(decision)) {
    inner["outcome"] = "cancelled";
  } else {
    auto resp = req.response(decision);
    if (!resp.ok()) return std::move(resp).error();
    Value answers = Value::array();
    // Walks the questions asked, not the answers given, so the reply has one entry per question in
    // the order asked. With q1 answered by `a` and q2 left out, q1 carries ["a"] and q2 an empty
    // array.
    for (const auto& q : req.questions) {
      Value a = Value::object();
      a["questionId"] = q.id;
      auto it = resp.value().answers.find(q.id);
      a["selectedOptionIds"] = it == resp.value().answers.end() ? Value::array() : Value(it->second.selected);
      answers.push_back(std::move(a));
    }
    inner["outcome"] = "answered";
    inner["answers"] = std::move(answers);
  }
  // The outcome is nested in a member of the same name, for example
  // {"outcome":{"outcome":"cancelled"}}.
  return Value{{"outcome", std::move(inner)}};
}

// Only the plan text is required, and it may be empty. A missing or non-string name falls back to
// a fixed title.
Result<interactions::InteractionRequest> cursor_plan_to_interaction(const Value& params) {
  if (!params.is_object() || !params.contains("plan") || !params["plan"].is_string())
    return Error(ErrorKind::invalid_params, "cursor/create_plan omitted plan");
  interactions::InteractionRequest r;
  r.kind = interactions::InteractionKind::plan;
  r.title = params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "Review plan";
  r.message = params["plan"].get<std::string>();
  return r;
}

// A denied plan is "rejected", where a denied question is "skipped". Every decision other than
// Allow and Deny counts as cancelled.
Value cursor_plan_response(const approvals::ApprovalDecision& decision) {
  Value inner = Value::object();
  if (std::holds_alternative<approvals::Allow>(decision)) {
    inner["outcome"] = "accepted";
  } else if (std::holds_alternative<approvals::Deny>(decision)) {
    inner["outcome"] = "rejected";
    if (auto reason = deny_reason(decision)) inner["reason"] = *reason;
  } else {
    inner["outcome"] = "cancelled";
  }
  return Value{{"outcome", std::move(inner)}};
}

}  // namespace qz::adapters::agents::acp::map
