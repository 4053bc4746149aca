#pragma once
// One entry of a session's event stream and its 23 kinds of payload. The event's compact text is one line
// of the session's `events.jsonl` and the `event` of a live push; it is written once and shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/approvals.hpp"
#include "protocol/ids.hpp"
#include "protocol/issues.hpp"
#include "protocol/items.hpp"
#include "protocol/receipt.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"
#include "protocol/usage.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::events {

// Token counts of one finished turn.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached_input = 0;
  std::optional<std::string> model;
  bool operator==(const TokenUsage&) const = default;
};
QZ_JSON_RECORD(TokenUsage, (input, output, cached_input, model))

struct RateLimited {
  std::optional<std::uint64_t> resets_at_ms;
  std::optional<LimitWindow> window;
  bool operator==(const RateLimited&) const = default;
};
QZ_JSON_RECORD(RateLimited, (resets_at_ms, window), .kind("rate_limited"))

// Machine-readable class of a failed turn.
struct TurnErrorCode : std::variant<RateLimited> {
  using variant::variant;
};
QZ_JSON_TAGGED(TurnErrorCode)

// ---- turns, items, approvals and state ---------------------------------------------------------------------

struct TurnStarted {
  std::string turn;
  bool operator==(const TurnStarted&) const = default;
};
QZ_JSON_RECORD(TurnStarted, (turn), .kind("turn_started"))

struct TurnCompleted {
  std::string turn;
  std::optional<TokenUsage> usage;
  bool operator==(const TurnCompleted&) const = default;
};
QZ_JSON_RECORD(TurnCompleted, (turn, usage), .kind("turn_completed"))

struct TurnFailed {
  std::string turn;
  std::string error;
  std::optional<TurnErrorCode> code;
  bool operator==(const TurnFailed&) const = default;
};
QZ_JSON_RECORD(TurnFailed, (turn, error, code), .kind("turn_failed").omit_if_none("code"))

struct ItemStarted {
  std::string item_id;
  std::string turn;
  items::ItemPayload payload;
  bool operator==(const ItemStarted&) const = default;
};
QZ_JSON_RECORD(ItemStarted, (item_id, turn, payload), .kind("item_started"))

struct ItemDelta {
  std::string item_id;
  items::ItemDelta delta;
  bool operator==(const ItemDelta&) const = default;
};
QZ_JSON_RECORD(ItemDelta, (item_id, delta), .kind("item_delta"))

// The user's own prompt is recorded as one of these, with an "i-" id and no item_started before it.
struct ItemCompleted {
  std::string item_id;
  items::ItemPayload payload;
  bool operator==(const ItemCompleted&) const = default;
};
QZ_JSON_RECORD(ItemCompleted, (item_id, payload), .kind("item_completed"))

struct StateChanged {
  ids::SessionState state = ids::SessionState::idle;
  bool operator==(const StateChanged&) const = default;
};
QZ_JSON_RECORD(StateChanged, (state), .kind("state_changed"))

struct ApprovalRequested {
  approvals::ApprovalRequest request;
  bool operator==(const ApprovalRequested&) const = default;
};
QZ_JSON_RECORD(ApprovalRequested, (request), .kind("approval_requested"))

struct ApprovalResolved {
  std::string approval_id;
  std::string decision_summary;
  bool operator==(const ApprovalResolved&) const = default;
};
QZ_JSON_RECORD(ApprovalResolved, (approval_id, decision_summary), .kind("approval_resolved"))

// ---- session fields, notices, agents and messages -------------------------------------------------------
// The one-field kinds need their element in the array form, even where the value may be null.

struct SessionTitle {
  std::string title;
  bool operator==(const SessionTitle&) const = default;
};
QZ_JSON_RECORD(SessionTitle, (title), .kind("session_title"))

struct SessionIssue {
  std::optional<issues::IssueLink> issue;  // none: the link was removed
  bool operator==(const SessionIssue&) const = default;
};
QZ_JSON_RECORD(SessionIssue, (issue), .kind("session_issue").needed_in_array("issue"))

struct SessionModel {
  std::string model;
  bool operator==(const SessionModel&) const = default;
};
QZ_JSON_RECORD(SessionModel, (model), .kind("session_model"))

struct SessionEffort {
  std::optional<std::string> effort;
  bool operator==(const SessionEffort&) const = default;
};
QZ_JSON_RECORD(SessionEffort, (effort), .kind("session_effort").needed_in_array("effort"))

struct SessionUsage {
  UsageInfo usage;
  bool operator==(const SessionUsage&) const = default;
};
QZ_JSON_RECORD(SessionUsage, (usage), .kind("session_usage"))

struct SessionGoal {
  std::optional<session::GoalInfo> goal;
  bool operator==(const SessionGoal&) const = default;
};
QZ_JSON_RECORD(SessionGoal, (goal), .kind("session_goal").needed_in_array("goal"))

struct SessionCommands {
  std::vector<session::SlashCommand> commands;
  bool operator==(const SessionCommands&) const = default;
};
QZ_JSON_RECORD(SessionCommands, (commands), .kind("session_commands"))

struct SessionLimit {
  std::optional<usage::LimitWait> wait;  // none: the wait is over
  bool operator==(const SessionLimit&) const = default;
};
QZ_JSON_RECORD(SessionLimit, (wait), .kind("session_limit").needed_in_array("wait"))

// The daemon writes "info", "warn" and "error"; other levels are kept as read.
struct Notice {
  std::string level;
  std::string message;
  bool operator==(const Notice&) const = default;
};
QZ_JSON_RECORD(Notice, (level, message), .kind("notice"))

struct AgentStopped {
  std::string reason;
  bool operator==(const AgentStopped&) const = default;
};
QZ_JSON_RECORD(AgentStopped, (reason), .kind("agent_stopped"))

struct AgentStarted {
  bool operator==(const AgentStarted&) const = default;
};
QZ_JSON_RECORD(AgentStarted, (), .kind("agent_started"))

struct AgentMessage {
  PeerRef from;
  PeerRef to;
  std::string text;
  MessageDirection direction = MessageDirection::out;
  std::uint32_t hops = 0;
  bool report = false;
  std::optional<std::string> message_id;
  std::optional<std::string> reply_to;
  bool human = false;
  bool operator==(const AgentMessage&) const = default;
};
QZ_JSON_RECORD(AgentMessage, (from, to, text, direction, hops, report, message_id, reply_to, human),
               .kind("agent_message")
                   .defaulted("hops", "report", "human")
                   .omit_if_none("message_id", "reply_to")
                   .omit_if_false("human"))

struct AgentMessageDelivery {
  collab::CollabReceipt receipt;
  bool operator==(const AgentMessageDelivery&) const = default;
};
QZ_JSON_RECORD(AgentMessageDelivery, (receipt), .kind("agent_message_delivery"))

struct ReceptionChanged {
  bool paused = false;
  bool operator==(const ReceptionChanged&) const = default;
};
QZ_JSON_RECORD(ReceptionChanged, (paused), .kind("reception_changed"))

struct EventPayload
    : std::variant<TurnStarted, TurnCompleted, TurnFailed, ItemStarted, ItemDelta, ItemCompleted, StateChanged,
                   ApprovalRequested, ApprovalResolved, SessionTitle, SessionIssue, SessionModel, SessionEffort,
                   SessionUsage, SessionGoal, SessionCommands, SessionLimit, Notice, AgentStopped, AgentStarted,
                   AgentMessage, AgentMessageDelivery, ReceptionChanged> {
  using variant::variant;
  // The kind text ("turn_started", ...).
  std::string_view kind() const;
};
QZ_JSON_TAGGED(EventPayload)

// ---- the event record ------------------------------------------------------------------------------------

struct Event {
  std::uint64_t seq = 0;    // strictly increasing within a session; given when the event is logged
  std::uint64_t at_ms = 0;  // wall clock
  EventPayload payload;
  bool operator==(const Event&) const = default;

  // The compact text: `seq`, `at_ms`, `payload`, no blank and no line break outside strings.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // The text written once, to be shared by the log line and every subscriber without copying.
  std::shared_ptr<const std::string> to_shared_json() const;
  // Every event one line holds (several may stand back to back), or the first failure alone. Read with
  // kLineMaxDepth.
  static Result<std::vector<Event>> parse_line(std::string_view line);
  // The same into `out` (emptied first, its room kept: a reader of many lines allocates once).
  static Result<void> parse_line_into(std::string_view line, std::vector<Event>& out);

  // Nesting limit of an event's text. A value the daemon took in at the usual limit (a tool's input from a
  // harness frame) sits several levels further down in its event, so the event's own text is read with room
  // for that: the log reads back every line it writes.
  static constexpr int kLineMaxDepth = json::kMaxDepth + 32;
};
QZ_JSON_RECORD(Event, (seq, at_ms, payload))

}  // namespace qz::protocol::events

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::events::TokenUsage)
QZ_JSON_SHARED_CODECS(qz::protocol::events::TurnErrorCode)
QZ_JSON_SHARED_CODECS(qz::protocol::events::SessionTitle)
QZ_JSON_SHARED_CODECS(qz::protocol::events::SessionIssue)
QZ_JSON_SHARED_CODECS(qz::protocol::events::SessionModel)
QZ_JSON_SHARED_CODECS(qz::protocol::events::SessionEffort)
QZ_JSON_SHARED_CODECS(qz::protocol::events::SessionGoal)
QZ_JSON_SHARED_CODECS(qz::protocol::events::EventPayload)
QZ_JSON_SHARED_CODECS(qz::protocol::events::Event)
