#pragma once
// `agents.list` (the agents a client can start chats on, with the agents of existing chats) and `acp.agents`
// (the built-in ACP agents' registry entries). Neither reads its params.

#include "daemon/rpc/bind/bind.hpp"

namespace qz::rpc::agents {

Outcome list(std::shared_ptr<engine::Engine> e, NoParams);
Outcome acp(std::shared_ptr<engine::Engine> e, NoParams);

}  // namespace qz::rpc::agents
