#include "daemon/rpc/agents/agents.hpp"

#include "daemon/harness/registry/info.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::rpc::agents {

Outcome list(std::shared_ptr<engine::Engine> e, NoParams) {
  const auto chats = e->chats().table().list_sessions();
  return agent_registry::agents_list(chats);
}

Outcome acp(std::shared_ptr<engine::Engine>, NoParams) { return agent_registry::acp_agents(); }

}  // namespace qz::rpc::agents
