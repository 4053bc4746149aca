#pragma once
// `fs.search`: the quick file picker's query against a chat's workspace or a folder, answered by the
// engine's file search (one search at a time, on the blocking pool).

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/machine_tools.hpp"

namespace qz::rpc::files {

using EnginePtr = std::shared_ptr<engine::Engine>;

// {workspace_path, files: [{path}], truncated}. What is searched is checked before the query; any failure
// of the search itself is -32602 with its text.
rt::awaitable<Outcome> search(EnginePtr e, protocol::params::FsSearchParams p);

}  // namespace qz::rpc::files
