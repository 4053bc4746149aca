#pragma once
// `capabilities.get`: what a chat's harness can do (its live harness's answer, else the family's defaults),
// with every model offered as an option and every option labelled.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::rpc::capabilities {

// {"capabilities": …}; an unknown chat is -32001.
Outcome get(std::shared_ptr<engine::Engine> e, protocol::params::CapabilitiesGetParams p);

}  // namespace qz::rpc::capabilities
