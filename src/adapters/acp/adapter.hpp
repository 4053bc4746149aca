#pragma once
// The ACP adapter's per-chat state. The agent's session state joins the command and the child's ids here
// when the adapter itself lands.

#include <string>

#include "adapters/proc/proc.hpp"

namespace qz::adapters::acp::adapter {

struct AcpHandle {
  std::string agent_cmd;  // as started: one text, words separated by white space
  proc::ProcGuard guard;  // the agent child
};

}  // namespace qz::adapters::acp::adapter
