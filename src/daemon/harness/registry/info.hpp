#pragma once
// harness/registry/: the agent table: which agents exist, how clients name and show them.
//
// How clients present an agent, from the built-in agent table and its ACP registry, and the two agent
// listings clients read.

#include <span>
#include <string_view>

#include "protocol/agents.hpp"
#include "protocol/session.hpp"
#include "support/json/json.hpp"

namespace qz::agent_registry {

// Never fails: an id nothing knows gives a bare record named after it ("acp:" taken off a longer id).
protocol::agents::AgentInfo info(std::string_view agent_id);
protocol::agents::AgentInfo for_session(const protocol::session::SessionMeta& meta);

// {"agents": [...], "default_agent_id": ...}: the listed table rows, then the agent of every chat not
// listed yet, in `chats` order.
json::Value agents_list(std::span<const protocol::session::SessionMeta> chats);
// {"agents": [...]}: every registry entry of the built-in ACP agents, in registry order.
json::Value acp_agents();

}  // namespace qz::agent_registry
