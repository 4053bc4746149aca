#pragma once
// Structured questions a harness puts to the user (questions, a plan, a form, a sign-in), and the checking
// of the user's answer before it goes back to the harness.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json/json.hpp"

namespace qz::protocol {

namespace approvals {
struct ApprovalDecision;
}

namespace interactions {

enum class InteractionKind { questions, plan, form, authorization };
QZ_JSON_ENUM(InteractionKind, questions, plan, form, authorization)

struct InteractionOption {
  std::string id;  // what a selection names; the label does not count
  std::string label;
  std::optional<std::string> description;
  bool operator==(const InteractionOption&) const = default;
};
QZ_JSON_RECORD(InteractionOption, (id, label, description))

// `secret` marks sensitive input; no check depends on it.
struct InteractionQuestion {
  std::string id;
  std::string prompt;
  std::vector<InteractionOption> options;
  bool multiple = false;
  bool allow_custom = false;
  bool required = false;
  bool secret = false;
  bool operator==(const InteractionQuestion&) const = default;
};
QZ_JSON_RECORD(InteractionQuestion, (id, prompt, options, multiple, allow_custom, required, secret),
               .defaulted("options", "multiple", "allow_custom", "required", "secret"))

// One answer; unlike the other protocol records it refuses keys it does not know.
struct InteractionAnswer {
  std::vector<std::string> selected;
  std::optional<std::string> text;
  bool operator==(const InteractionAnswer&) const = default;
};
QZ_JSON_RECORD(InteractionAnswer, (selected, text), .defaulted("selected").closed())

// The content of an accepting answer, read from the decision's `updated_input`. Answers are held in
// ascending byte order of their question ids.
struct InteractionResponse {
  std::map<std::string, InteractionAnswer> answers;
  json::Value fields;
  std::optional<std::string> feedback;
  bool operator==(const InteractionResponse&) const = default;
};
QZ_JSON_RECORD(InteractionResponse, (answers, fields, feedback), .defaulted("answers", "fields").closed())

struct InteractionRequest {
  InteractionKind kind = InteractionKind::questions;
  std::string title;
  std::optional<std::string> message;
  std::vector<InteractionQuestion> questions;
  std::optional<json::Value> schema;  // a JSON Schema, for forms; `{}` and `false` are schemas too
  std::optional<std::string> url;     // the sign-in address, for authorizations
  bool operator==(const InteractionRequest&) const = default;

  // Whether the decision may go to the harness; the error's message is the text for the user.
  Result<void> validate_decision(const approvals::ApprovalDecision& decision) const;
  // The content of an accepting decision. Does not look at the request.
  Result<InteractionResponse> response(const approvals::ApprovalDecision& decision) const;
};
QZ_JSON_RECORD(InteractionRequest, (kind, title, message, questions, schema, url), .defaulted("questions"))

}  // namespace interactions

}  // namespace qz::protocol

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionKind)
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionOption)
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionQuestion)
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionAnswer)
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionResponse)
QZ_JSON_SHARED_CODECS(qz::protocol::interactions::InteractionRequest)
