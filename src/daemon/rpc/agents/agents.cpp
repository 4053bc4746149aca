/*
 * Answers two queries about agents as JSON: the agents listed for the present chats with the
 * default one, and the ACP agents.
 */
#include "daemon/rpc/agents/agents.hpp"

#include "daemon/harness/registry/info.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::rpc::agents {

// {"agents": [...], "default_agent_id": ...}
Outcome list(std::shared_ptr<engine::Engine> e, NoParams) {
  // The registry is given the current sessions, so the list is worked out anew on each call.
  const auto chats = e->chats().table().list_sessions();
  agent_registry::AgentList listed = agent_registry::agents_list(chats);
  json::Value agents = json::Value::array();
  // Each entry goes out whole in its own JSON form, so a change to that form reaches clients.
  for (const auto& a : listed.agents) agents.push_back(json::to_tree(a));
  return json::Value::object({{"agents", std::move(agents)}, {"default_agent_id", std::move(listed.default_agent_id)}});
}

// {"agents": [{id, display_name, launch_command, homepage, description, notes}]}
Outcome acp(std::shared_ptr<engine::Engine>, NoParams) {
  json::Value agents = json::Value::array();
  for (auto& a : agent_registry::acp_agents()) {
    // Built member by member, unlike in list: a field added to the registry's entry stays hidden
    // until it is copied here.
    json::Value o = json::Value::object();
    o["id"] = std::move(a.id);
    o["display_name"] = std::move(a.display_name);
    o["launch_command"] = std::move(a.launch_command);
    o["homepage"] = std::move(a.homepage);
    o["description"] = std::move(a.description);
    o["notes"] = std::move(a.notes);
    agents.push_back(std::move(o));
  }
  return json::Value::object({{"agents", std::move(agents)}});
}

}  // namespace qz::rpc::agents
