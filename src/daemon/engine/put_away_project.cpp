// The release of a hidden workspace's worktrees. Releasing put-away chats' worktrees is not built yet: the
// request is logged and the worktrees stay where they are (nothing is lost; they are released once the
// put-away release exists).

#include "daemon/engine/engine.hpp"
#include "support/log.hpp"

namespace qz::engine {

void Engine::release_put_away_project(std::string workspace_key) {
  log::info("qz::engine::put_away", "releasing the worktrees of a hidden workspace is not available in this build",
            {log::kv("workspace", workspace_key)});
}

}  // namespace qz::engine
