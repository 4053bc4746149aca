#pragma once
// The harness detection report that `collab.agents` makes this machine's rows from: an object whose
// `harnesses` lists one object per agent type ({harness, label, installed, auth}), from this machine's
// harness detection (answered from its recent list when there is one).

#include <memory>

#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::rpc::collab {

rt::awaitable<json::Value> harness_report(std::shared_ptr<engine::Engine> engine);

}  // namespace qz::rpc::collab
