#pragma once
// The Codex adapter's per-chat state. The JSON-RPC state and the thread id join the child's ids here when
// the adapter itself lands.

#include "adapters/handle.hpp"
#include "adapters/proc/proc.hpp"

namespace qz::adapters::agents::codex::adapter {

struct CodexHandle : Handle {
  proc::ProcGuard guard;  // the chat's `codex app-server` child

  std::optional<ChildProcessInfo> child_process() const override;
};

}  // namespace qz::adapters::agents::codex::adapter
