/*
 * Describes the app-server child by the process and group ids in the handle's guard.
 */
#include "adapters/agents/codex/adapter.hpp"

namespace qz::adapters::agents::codex::adapter {

std::optional<ChildProcessInfo> CodexHandle::child_process() const {
  return ChildProcessInfo{{"codex", "app-server"}, guard.pid, guard.pgid};
}

}  // namespace qz::adapters::agents::codex::adapter
