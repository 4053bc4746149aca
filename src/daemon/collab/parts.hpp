#pragma once
// What collaboration's operations work with: the collaboration state (collab.hpp) and the parts of the
// daemon beside it that it uses, each by its narrow face: the engine's chats (their records and logs, turns,
// runtimes and event hub), the chat list's change counter, the database's chat rows and collaboration tables,
// and how clients name agents. The daemon's assembly makes one once the engine exists (app/) and hands it to
// the requests, the engine's collaboration port and delivery; tests make theirs the same way.
//
// A call holds the parts it was given until it ends; what outlives calls (delivery) holds them weakly.

#include <memory>

#include "daemon/collab/messages.hpp"
#include "support/rt/types.hpp"

namespace qz::core::db {
class MessageStore;
}
namespace qz::engine {
class Chats;
}
namespace qz::subs {
class SubsRegistry;
}

namespace qz::collab {

class Collab;

struct Parts {
  std::shared_ptr<Collab> collab;
  std::shared_ptr<engine::Chats> chats;
  std::shared_ptr<subs::SubsRegistry> subs;
  std::shared_ptr<core::db::MessageStore> db;
  messages::AgentNames agent_names;
  rt::Executor ex;
};

using PartsPtr = std::shared_ptr<const Parts>;

}  // namespace qz::collab
