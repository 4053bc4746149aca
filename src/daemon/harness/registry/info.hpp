#pragma once
// harness/registry/: the agent table: which agents exist, how clients name and show them.
//
// How clients present an agent, from the built-in agent table and its ACP registry, and the two agent
// listings clients read.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/agents.hpp"
#include "protocol/session.hpp"

namespace qz::agent_registry {

// Never fails: an id nothing knows gives a bare record named after it ("acp:" taken off a longer id).
protocol::agents::AgentInfo info(std::string_view agent_id);
protocol::agents::AgentInfo for_session(const protocol::session::SessionMeta& meta);

struct AgentList {
  std::vector<protocol::agents::AgentInfo> agents;
  std::string default_agent_id;
};
// The default agent, the listed table rows, then the agent of every chat not listed yet, in `chats` order.
AgentList agents_list(std::span<const protocol::session::SessionMeta> chats);

// A registry entry of a built-in ACP agent, its launch words joined by spaces.
struct AcpAgent {
  std::string id;
  std::string display_name;
  std::string launch_command;
  std::string homepage;
  std::string description;
  std::string notes;
};
// In registry order.
std::vector<AcpAgent> acp_agents();

}  // namespace qz::agent_registry
