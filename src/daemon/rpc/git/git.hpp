#pragma once
// The git methods of clients: commit, push and the forge facts of a checkout (the engine's forge operations do
// the work), and the pull or merge request of its branch (the github service, through gh or glab).

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/git_push_update.hpp"

namespace qz::core::git {
struct GitFailure;
}

namespace qz::rpc::git {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

// Each refuses a path that is not an existing folder (-32602 "{path} isn't a folder on this machine.")
// before git runs.
rt::awaitable<Outcome> commit(EnginePtr e, pp::GitCommitParams p);
rt::awaitable<Outcome> push(EnginePtr e, pp::GitPathParams p);
rt::awaitable<Outcome> forge_facts(EnginePtr e, pp::GitPathParams p);
rt::awaitable<Outcome> pr_status(EnginePtr e, pp::GitPathParams p);
rt::awaitable<Outcome> pr_create(EnginePtr e, pp::GitPrCreateParams p);

// -32000 with the message, and git's text on a line of its own when there is any.
wire::RpcError rpc_error(const core::git::GitFailure& failure);

}  // namespace qz::rpc::git
