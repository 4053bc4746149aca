#include "adapters/agents/acp/adapter.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::adapter {

std::optional<ChildProcessInfo> AcpHandle::child_process() const {
  return ChildProcessInfo{text::split_white_space(agent_cmd), guard.pid, guard.pgid};
}

}  // namespace qz::adapters::agents::acp::adapter
