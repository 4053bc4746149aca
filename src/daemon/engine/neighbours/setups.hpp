#pragma once
// The worktree setups chats wait for before their first prompt. The engine's worktrees keep them; tests
// put their own in front.

#include <string>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class SetupWaits {
 public:
  virtual ~SetupWaits() = default;
  // Waits for the chat's running setup; a failed setup is an error text.
  virtual rt::awaitable<Result<void>> wait(std::string session_id) = 0;
  // The chat's setup status is dropped.
  virtual void forget(const std::string& session_id) = 0;
};

}  // namespace qz::engine
