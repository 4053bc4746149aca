#pragma once
// The workspace methods: `workspace.list`, `workspace.add`, `workspace.set_label` and
// `workspace.set_hidden`. Every change is written to the database first and to the engine's workspace
// list second, and advances the session-list version (session records carry their workspace's label and
// hidden time). The engine does the work on its blocking pool.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/workspace.hpp"

namespace qz::rpc::workspace {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

Outcome list(EnginePtr e, NoParams);
rt::awaitable<Outcome> add(EnginePtr e, pp::WorkspaceAddParams p);
rt::awaitable<Outcome> set_label(EnginePtr e, pp::WorkspaceSetLabelParams p);
rt::awaitable<Outcome> set_hidden(EnginePtr e, pp::WorkspaceSetHiddenParams p);

}  // namespace qz::rpc::workspace
