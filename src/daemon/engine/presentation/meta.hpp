#pragma once
// The names clients show in place of a chat record's identifiers: the agent's card, the model's label, the
// workspace's label. Filled on copies just before they leave the daemon; nothing here is stored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/agents.hpp"
#include "protocol/session.hpp"

namespace qz::presentation {

// The part of a chat's workspace record that its meta shows.
struct WorkspaceView {
  std::optional<std::string> label;
  std::optional<std::uint64_t> hidden_at;
  bool operator==(const WorkspaceView&) const = default;
};

// An agent id -> the agent's presentation record.
using AgentInfoLookup = std::function<protocol::agents::AgentInfo(std::string_view agent_id)>;

// The label a chat's model shows: the model option's label when the capabilities name one, else the model.
std::optional<std::string> model_label(const std::optional<std::string>& model,
                                       const std::optional<protocol::session::Capabilities>& capabilities);

// Fills `agent_info` (without icons), `model_label`, `workspace_label` and `workspace_hidden_at`.
// `capabilities` is none when asking the harness failed; `workspace` none when the chat has no record.
void meta(protocol::session::SessionMeta& meta, const std::optional<protocol::session::Capabilities>& capabilities,
          const std::optional<WorkspaceView>& workspace, const AgentInfoLookup& agent_info);

}  // namespace qz::presentation

namespace qz::model_presentation {

// Gives a capability set model options (one per model id when it has none) and every option a label.
void normalize_capabilities(protocol::session::Capabilities& capabilities);

}  // namespace qz::model_presentation
