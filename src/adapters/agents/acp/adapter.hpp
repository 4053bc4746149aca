#pragma once
// The ACP adapter's per-chat state. The agent's session state joins the command and the child's ids here
// when the adapter itself lands.

#include <string>

#include "adapters/handle.hpp"
#include "adapters/proc/proc.hpp"

namespace qz::adapters::agents::acp::adapter {

struct AcpHandle : Handle {
  std::string agent_cmd;  // as started: one text, words separated by white space
  proc::ProcGuard guard;  // the agent child

  // The agent command split at runs of white space, with the agent's ids.
  std::optional<ChildProcessInfo> child_process() const override;
};

}  // namespace qz::adapters::agents::acp::adapter
