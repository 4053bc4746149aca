#pragma once
// A chat's row in `session.list`, kept as its JSON text until something it shows changes: the chat's
// record (its version), or what the presentation adds from outside the record (the agent card, the
// model's label, the workspace's label and hidden time), which each list call compares with what the row
// was made from. The card's generations are kept once per agent id by AgentCards.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/presentation/meta.hpp"
#include "protocol/agents.hpp"

namespace qz::engine {

struct ListedRow {
  std::uint64_t meta_version = 0;  // 0: not made yet
  // From the record, valid while its version holds.
  std::string agent_id;
  std::string workspace_key;
  std::optional<std::string> model;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> hidden_at;
  // From outside the record, as the row shows them.
  std::uint64_t agent_generation = 0;
  std::optional<std::string> model_label;
  std::optional<presentation::WorkspaceView> workspace;
  std::shared_ptr<const std::string> text;
};

// A generation per agent id that moves whenever the card the harness port gives for it changes.
class AgentCards {
 public:
  std::uint64_t generation(std::string_view agent_id, const protocol::agents::AgentInfo& card);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<protocol::agents::AgentInfo, std::uint64_t>, std::less<>> cards_;
  std::uint64_t next_ = 1;
};

}  // namespace qz::engine
