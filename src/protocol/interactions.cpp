/*
 * Reads the typed answer out of an approval decision and checks it against the request it belongs
 * to. Decisions other than an Allow pass at once; for an Allow, the content is extracted first and
 * then checked by the rules of the request's kind, with helpers for forms and questions. Checking
 * stops at the first broken rule, and every refusal is an invalid_params error.
 */
#include "protocol/interactions.hpp"

#include <set>

#include "protocol/approvals.hpp"
#include "protocol/schema_check.hpp"
#include "protocol/web_url.hpp"
#include "support/text.hpp"

namespace qz::protocol::interactions {

namespace {

constexpr const char* kExplicit = "Submit an explicit answer for this interaction";
constexpr const char* kInvalidResponse = "Invalid interaction response";
constexpr const char* kBadIds = "This question request has invalid or duplicate IDs";
constexpr const char* kUnknownQuestion = "Response contains an unknown question";
constexpr const char* kNoSchema = "This form has no schema";
constexpr const char* kSchemaUnsupported = "This form's schema is not supported; decline or cancel the request";
constexpr const char* kBadUrl = "This authorization request has no valid web URL";

Error refusal(std::string text) { return Error(ErrorKind::invalid_params, std::move(text)); }

Result<void> check_form(const InteractionRequest& req, const InteractionResponse& resp) {
  if (!req.schema) return refusal(kNoSchema);
  // Two layers: the outer result fails when the schema itself cannot be used, while a value inside
  // it names the place of a bad field. An empty inner optional means the fields fit.
  auto r = check_against_schema(*req.schema, resp.fields);
  if (!r) return refusal(kSchemaUnsupported);
  if (r->has_value()) return refusal("Invalid form field at " + **r);
  return {};
}

Result<void> check_questions(const InteractionRequest& req, const InteractionResponse& resp) {
  static const InteractionAnswer kNone;
  // Holds views into the request's own id strings, which outlive this set.
  std::set<std::string_view> ids;
  for (const auto& q : req.questions) {
    if (q.id.empty() || !ids.insert(q.id).second) return refusal(kBadIds);
    auto it = resp.answers.find(q.id);
    const InteractionAnswer& a = it == resp.answers.end() ? kNone : it->second;
    // Blank text counts as no answer: "  " does not satisfy a required question, nor is it refused
    // where custom text is not allowed.
    const bool has_text = a.text && !text::trim(*a.text).empty();
    const std::size_t count = a.selected.size();
    if (q.required && !has_text && count == 0) return refusal("Answer required: " + q.prompt);
    if (has_text && !q.allow_custom) return refusal("Choose one of the offered options: " + q.prompt);
    // Custom text counts as one choice, so one selected option plus text makes 1 + 1 = 2 and is
    // refused.
    if (!q.multiple && count + (has_text ? 1 : 0) > 1) return refusal("Choose only one option: " + q.prompt);
    std::set<std::string_view> seen;
    for (const auto& sel : a.selected) {
      bool offered = false;
      for (const auto& o : q.options) offered = offered || o.id == sel;
      if (!offered || !seen.insert(sel).second) return refusal("Invalid selection: " + q.prompt);
    }
  }
  // Has to follow the loop above, since `ids` is complete only then. A request without questions
  // accepts no answers at all.
  for (const auto& [id, answer] : resp.answers)
    if (!ids.count(id)) return refusal(kUnknownQuestion);
  return {};
}

}  // namespace

Result<InteractionResponse> InteractionRequest::response(const approvals::ApprovalDecision& decision) const {
  const auto* allow = std::get_if<approvals::Allow>(&decision);
  // An Allow with a wider scope than once, or without input, carries no answer to this one
  // request.
  if (!allow || !std::holds_alternative<approvals::OnceScope>(allow->scope) || !allow->updated_input)
    return refusal(kExplicit);
  auto r = json::from_tree<InteractionResponse>(*allow->updated_input);
  if (!r) return refusal(kInvalidResponse);
  return std::move(r).value();
}

Result<void> InteractionRequest::validate_decision(const approvals::ApprovalDecision& decision) const {
  if (!std::holds_alternative<approvals::Allow>(decision)) return {};
  auto resp = response(decision);
  if (!resp) return std::move(resp).error();
  switch (kind) {
    // A plan needs only content that reads as a response; its values are not looked at.
    case InteractionKind::plan: return {};
    case InteractionKind::authorization:
      if (!url || !is_web_url(*url)) return refusal(kBadUrl);
      return {};
    case InteractionKind::form: return check_form(*this, *resp);
    case InteractionKind::questions: return check_questions(*this, *resp);
  }
  return {};
}

}  // namespace qz::protocol::interactions
