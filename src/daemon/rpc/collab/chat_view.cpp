#include "daemon/rpc/collab/chat_view.hpp"

#include "daemon/engine/engine.hpp"

namespace qz::rpc::collab {

std::variant<CollabPtr, qz::collab::CollabError> collab_of(engine::Engine& engine) {
  auto state = engine.services().collab();
  if (!state) return qz::collab::CollabError::disabled();
  return state;
}

qz::collab::messages::AgentNames agent_names(const EnginePtr& engine) {
  return [engine](std::string_view id) { return agent_display_name(*engine, id); };
}

}  // namespace qz::rpc::collab
