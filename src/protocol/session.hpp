#pragma once
// The session record and the small records a harness reports about a session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agents.hpp"
#include "protocol/ids.hpp"
#include "protocol/issues.hpp"
#include "protocol/refs.hpp"
#include "protocol/usage.hpp"
#include "support/box.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::session {

// A standing objective the harness pursues over several turns. `status` is free text.
struct GoalInfo {
  std::string objective;
  std::string status;
  std::optional<std::uint32_t> iterations;
  std::optional<std::string> last_reason;
  std::optional<std::uint64_t> tokens_used;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::uint64_t> time_used_seconds;
  bool operator==(const GoalInfo&) const = default;
};
QZ_JSON_RECORD(GoalInfo, (objective, status, iterations, last_reason, tokens_used, token_budget, time_used_seconds))

// One model a harness offers.
struct ModelOption {
  std::string value;
  std::string label;
  std::optional<std::string> provider;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool operator==(const ModelOption&) const = default;
};
QZ_JSON_RECORD(ModelOption, (value, label, provider, efforts, default_effort), .defaulted("label", "efforts"))

struct ModelCatalog {
  std::vector<ModelOption> models;
  std::optional<std::string> default_model;
  std::optional<std::string> default_effort;
  bool operator==(const ModelCatalog&) const = default;
};
QZ_JSON_RECORD(ModelCatalog, (models, default_model, default_effort), .defaulted("models"))

// One account's rate-limit windows as a client sees them: the usage as last fetched or reported, when it
// was obtained (or the time of the answer when there is none), and why it is missing or old.
struct HarnessUsage {
  std::optional<events::UsageInfo> usage;
  std::uint64_t checked_at_ms = 0;
  std::optional<std::string> detail;
  bool operator==(const HarnessUsage&) const = default;
};
QZ_JSON_RECORD(HarnessUsage, (usage, checked_at_ms, detail))

// A list of model options, as the catalog cache file keeps it.
Result<std::vector<ModelOption>> read_model_options(std::string_view text);

// One slash command a harness offers; `name` has no leading "/".
struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> argument_hint;
  bool operator==(const SlashCommand&) const = default;
};
QZ_JSON_RECORD(SlashCommand, (name, description, argument_hint), .defaulted("description"))

// What a chat's harness supports, as clients are told. Every key is always written, lists as [] when empty.
struct Capabilities {
  bool steer = false;
  bool rewind = false;
  bool fork = false;
  bool persist_rules = false;
  bool updated_input = false;
  bool cancel_turn = false;
  bool context_usage = false;
  bool set_model = false;
  std::vector<std::string> models;
  std::vector<ModelOption> model_options;
  bool set_mode = false;
  std::vector<std::string> modes;
  bool set_effort = false;
  std::vector<std::string> efforts;
  bool set_goal = false;
  bool collab = false;
  std::vector<SlashCommand> commands;
  bool commands_between_turns = false;
  bool operator==(const Capabilities&) const = default;
};
QZ_JSON_RECORD(Capabilities, (steer, rewind, fork, persist_rules, updated_input, cancel_turn, context_usage, set_model,
                              models, model_options, set_mode, modes, set_effort, efforts, set_goal, collab, commands,
                              commands_between_turns))

// Everything a client needs to list and show one session. `harness` and `agent` are kept in memory and
// read, but never written: clients learn the agent from `agent_info`.
// The large members that most chats leave empty are boxed: a daemon holds one of these for every chat.
struct SessionMeta {
  OptionalBox<agents::AgentInfo> agent_info;
  std::optional<std::string> model_label;
  std::string id;
  std::string host_id;
  std::string workspace_path;
  ids::Harness harness = ids::Harness::codex;
  std::string title;
  ids::SessionState state = ids::SessionState::idle;
  std::uint64_t last_seq = 0;
  bool unread = false;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t last_prompt_ms = 0;
  std::uint64_t attention_seq = 0;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> agent;
  std::optional<std::string> branch;
  OptionalBox<events::UsageInfo> usage;
  OptionalBox<GoalInfo> goal;
  std::optional<usage::LimitWait> limit_wait;
  std::optional<std::string> stopped_reason;
  std::optional<std::string> account;
  std::uint32_t pending_approvals = 0;
  bool archived = false;
  std::string approval_mode = default_approval_mode();
  std::optional<std::uint64_t> hidden_at;
  std::optional<std::uint64_t> pinned_at;
  std::optional<std::uint64_t> last_seen_seq;
  std::optional<std::uint64_t> reviewed_seq;
  std::optional<std::string> workspace_label;
  std::optional<std::uint64_t> workspace_hidden_at;
  OptionalBox<issues::IssueLink> issue;
  OptionalBox<ParentRef> parent;
  bool operator==(const SessionMeta&) const = default;
};
QZ_JSON_RECORD(SessionMeta,
               (agent_info, model_label, id, host_id, workspace_path, harness, title, state, last_seq, unread,
                created_at_ms, last_activity_ms, last_prompt_ms, attention_seq, model, effort, agent, branch, usage,
                goal, limit_wait, stopped_reason, account, pending_approvals, archived, approval_mode, hidden_at,
                pinned_at, last_seen_seq, reviewed_seq, workspace_label, workspace_hidden_at, issue, parent),
               .defaulted("harness", "unread", "last_activity_ms", "last_prompt_ms", "attention_seq",
                          "pending_approvals", "archived", "approval_mode")
                   .never_written("harness", "agent"))

}  // namespace qz::protocol::session

namespace qz::protocol::session {

// The `session.list` reply: the full list with its version, or only the version with `unchanged`.
struct SessionListResult {
  std::uint64_t list_version = 0;
  std::optional<std::vector<SessionMeta>> sessions;
  bool unchanged = false;
};
QZ_JSON_RECORD(SessionListResult, (list_version, sessions, unchanged),
               .defaulted("unchanged").omit_if_none("sessions").omit_if_false("unchanged"))

}  // namespace qz::protocol::session

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::session::GoalInfo)
QZ_JSON_SHARED_CODECS(qz::protocol::session::ModelOption)
QZ_JSON_SHARED_CODECS(qz::protocol::session::ModelCatalog)
QZ_JSON_SHARED_CODECS(qz::protocol::session::HarnessUsage)
QZ_JSON_SHARED_CODECS(qz::protocol::session::SlashCommand)
QZ_JSON_SHARED_CODECS(qz::protocol::session::Capabilities)
QZ_JSON_SHARED_CODECS(qz::protocol::session::SessionMeta)
QZ_JSON_SHARED_CODECS(qz::protocol::session::SessionListResult)
