#pragma once
// `collab.agents`: the agent types a chat can be started on, one row per agent type per machine: this
// machine's from its harness detection, then every linked machine's in link order. The answer is the same
// for every caller.

#include <string>
#include <vector>

#include "daemon/rpc/collab/answer.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

// This machine's rows from a detection report, in its order; none without a `harnesses` list.
std::vector<protocol::collab::CollabAgent> local_agent_rows(const json::Value& report, const std::string& machine,
                                                            const std::string& machine_name);
// `can_receive_work` and `unavailable_reason` from `installed` and `authed`, whatever the row said.
void settle_availability(protocol::collab::CollabAgent& row);

rt::awaitable<Outcome> agents_method(RequestCtx ctx, protocol::params::CollabAgentsParams p);

}  // namespace qz::rpc::collab
