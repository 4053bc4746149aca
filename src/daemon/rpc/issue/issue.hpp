#pragma once
// The issue methods: whether gh is ready and which GitHub repository a folder is, a repository's issues
// (kept 60 s), and one issue with its comments (the github service does the work).

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/machine_tools.hpp"

namespace qz::rpc::issue {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

// Never fails: sign-in and folder problems are told in the answer's `cli` and `detail`.
rt::awaitable<Outcome> status(EnginePtr e, pp::IssueStatusParams p);
// -32000 with the sentence for every failure.
rt::awaitable<Outcome> list(EnginePtr e, pp::IssueListParams p);
// -32001 when the number is no issue of the repository (none, or a pull request).
rt::awaitable<Outcome> get(EnginePtr e, pp::IssueGetParams p);

}  // namespace qz::rpc::issue
