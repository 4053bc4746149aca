#pragma once
// The git methods of clients: commit, push and the forge facts of a checkout. Pull requests need the forge
// tools' runner, which this gateway does not have yet: those methods answer that plainly.

#include <memory>
#include <optional>
#include <string>

#include "daemon/rpc/bind.hpp"
#include "protocol/issues.hpp"
#include "protocol/params/git_push_update.hpp"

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

// The closing phrase of a pull request for the chat's linked issue, from a checkout whose remote has the
// owner/repo path `repo` (none when it has none).
std::optional<std::string> closes(const protocol::issues::IssueLink& link, const std::optional<std::string>& repo);

}  // namespace qz::rpc::git
