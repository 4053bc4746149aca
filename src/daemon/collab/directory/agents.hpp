#pragma once
// The agent types a chat can be started on (`collab.agents`), one row per agent type per machine: this
// machine's from its harness detection (answered from its recent list when there is one), then every
// linked machine's in link order. The answer is the same for every caller.

#include <memory>
#include <string>
#include <vector>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/params/collab.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::harness_status {
class Detection;
struct HarnessStatus;
}  // namespace qz::harness_status

namespace qz::collab {

// This machine's rows from a detection's records, in their order.
std::vector<protocol::collab::CollabAgent> local_agent_rows(const std::vector<harness_status::HarnessStatus>& report,
                                                            const std::string& machine,
                                                            const std::string& machine_name);
// `can_receive_work` and `unavailable_reason` from `installed` and `authed`, whatever the row said.
void settle_availability(protocol::collab::CollabAgent& row);

// `detection` is the daemon's kept one; none: a detection afresh.
rt::awaitable<Result<protocol::collab::CollabAgents, CollabError>> agents(
    PartsPtr parts, std::shared_ptr<harness_status::Detection> detection, protocol::params::CollabAgentsParams p);

}  // namespace qz::collab
