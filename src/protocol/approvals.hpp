#pragma once
// What waits for the user's decision, and the decision itself.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/interactions.hpp"
#include "protocol/items.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::approvals {

// ---- subjects --------------------------------------------------------------------------------------------

struct InteractionSubject {
  interactions::InteractionRequest request;
  bool operator==(const InteractionSubject&) const = default;
};
QZ_JSON_RECORD(InteractionSubject, (request), .kind("interaction").named("Interaction"))

struct CommandSubject {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const CommandSubject&) const = default;
};
QZ_JSON_RECORD(CommandSubject, (argv, cwd), .kind("command").named("Command"))

struct FileWriteSubject {
  std::string path;
  items::UnifiedDiff diff;
  bool operator==(const FileWriteSubject&) const = default;
};
QZ_JSON_RECORD(FileWriteSubject, (path, diff), .kind("file_write").named("FileWrite"))

// `input` null counts as present.
struct ToolSubject {
  std::string name;
  json::Value input;
  bool operator==(const ToolSubject&) const = default;
};
QZ_JSON_RECORD(ToolSubject, (name, input), .kind("tool").named("Tool"))

struct QuestionSubject {
  std::string prompt;
  std::vector<std::string> options;
  bool operator==(const QuestionSubject&) const = default;
};
QZ_JSON_RECORD(QuestionSubject, (prompt, options), .kind("question").named("Question").defaulted("options"))

struct ApprovalSubject
    : std::variant<InteractionSubject, CommandSubject, FileWriteSubject, ToolSubject, QuestionSubject> {
  using variant::variant;
  using Interaction = InteractionSubject;
  using Command = CommandSubject;
  using FileWrite = FileWriteSubject;
  using Tool = ToolSubject;
  using Question = QuestionSubject;
};
QZ_JSON_TAGGED(ApprovalSubject)

// A standing rule the harness offers; `rule` is the harness's own form and goes back unchanged.
struct RuleSuggestion {
  std::string label;
  json::Value rule;
  bool operator==(const RuleSuggestion&) const = default;
};
QZ_JSON_RECORD(RuleSuggestion, (label, rule))

// Never changes once the adapter has built it.
struct ApprovalRequest {
  std::string id;  // "a-" and a random v4 UUID
  std::string session;
  std::string turn;
  ApprovalSubject subject;
  std::optional<std::string> reason;
  std::vector<RuleSuggestion> suggestions;
  json::Value extras;  // the harness's own request as received
  bool operator==(const ApprovalRequest&) const = default;
};
QZ_JSON_RECORD(ApprovalRequest, (id, session, turn, subject, reason, suggestions, extras),
               .defaulted("suggestions", "extras"))

// A new approval id: "a-" and a random version-4 UUID.
std::string new_approval_id();

// The boot summary's list of pending requests.
Result<std::vector<ApprovalRequest>> read_pending(std::string_view text);

// ---- decisions -------------------------------------------------------------------------------------------

struct OnceScope {
  bool operator==(const OnceScope&) const = default;
};
QZ_JSON_RECORD(OnceScope, (), .kind("once").named("Once"))

struct SessionScope {
  bool operator==(const SessionScope&) const = default;
};
QZ_JSON_RECORD(SessionScope, (), .kind("session").named("Session"))

// `rule` is required; null counts as present.
struct PersistScope {
  json::Value rule;
  bool operator==(const PersistScope&) const = default;
};
QZ_JSON_RECORD(PersistScope, (rule), .kind("persist").named("Persist"))

struct AllowScope : std::variant<OnceScope, SessionScope, PersistScope> {
  using variant::variant;
  using Once = OnceScope;
  using Session = SessionScope;
  using Persist = PersistScope;
};
QZ_JSON_TAGGED(AllowScope)

struct Allow {
  AllowScope scope;
  std::optional<json::Value> updated_input;  // null and absence both mean none
  bool operator==(const Allow&) const = default;
};
QZ_JSON_RECORD(Allow, (scope, updated_input), .kind("allow"))

struct Deny {
  std::optional<std::string> message;
  bool operator==(const Deny&) const = default;
};
QZ_JSON_RECORD(Deny, (message), .kind("deny"))

struct CancelTurn {
  bool operator==(const CancelTurn&) const = default;
};
QZ_JSON_RECORD(CancelTurn, (), .kind("cancel_turn"))

// The user's answer to a pending request. Only ever read; it is never written back as JSON.
struct ApprovalDecision : std::variant<Allow, Deny, CancelTurn> {
  using variant::variant;
};
QZ_JSON_TAGGED(ApprovalDecision)

// "allow-once", "allow-session", "allow-persist", "deny", "deny: <message>" or "cancel-turn".
std::string decision_summary(const ApprovalDecision& decision);

}  // namespace qz::protocol::approvals

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::approvals::ApprovalSubject)
QZ_JSON_SHARED_CODECS(qz::protocol::approvals::RuleSuggestion)
QZ_JSON_SHARED_CODECS(qz::protocol::approvals::ApprovalRequest)
QZ_JSON_SHARED_CODECS(qz::protocol::approvals::AllowScope)
QZ_JSON_SHARED_CODECS(qz::protocol::approvals::ApprovalDecision)
