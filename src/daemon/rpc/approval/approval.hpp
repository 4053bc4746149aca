#pragma once
// The pending approvals of every chat, and the user's answers to them: `approval.pending` and
// `approval.respond`.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/system.hpp"

namespace qz::rpc::approval {

Outcome pending(std::shared_ptr<engine::Engine> engine, NoParams);
rt::awaitable<Outcome> respond(std::shared_ptr<engine::Engine> engine, protocol::params::ApprovalRespondParams p);

}  // namespace qz::rpc::approval
