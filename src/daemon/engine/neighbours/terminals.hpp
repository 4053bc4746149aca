#pragma once
// The chats' persistent terminals, as far as the engine ends them. Default: there are none.

#include <string>

#include "support/rt/types.hpp"

namespace qz::engine {

class TerminalsPort {
 public:
  virtual ~TerminalsPort() = default;
  // The chat's persistent terminals end (archive, delete, put away).
  virtual rt::awaitable<void> end_chat_terminals(std::string session_id);
};

}  // namespace qz::engine
