#pragma once
// The file methods: `fs.list` and `fs.mkdir` for the folder picker (fs_browse), and `fs.search`, the quick
// file picker's query against a chat's workspace or a folder, answered by the engine's file search (one
// search at a time, on the blocking pool).

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/machine_tools.hpp"

namespace qz::rpc::files {

using EnginePtr = std::shared_ptr<engine::Engine>;

// {workspace_path, files: [{path}], truncated}. What is searched is checked before the query; any failure
// of the search itself is -32602 with its text.
// Both work on the blocking pool.
// The folder's listing {path, parent, dirs}; -32011 for what the file system refuses.
rt::awaitable<Outcome> list(EnginePtr e, protocol::params::FsListParams p);
// Creates one folder and answers its listing; -32602 for a name that is not one plain entry, -32011 for
// what the file system refuses.
rt::awaitable<Outcome> mkdir(EnginePtr e, protocol::params::FsMkdirParams p);

rt::awaitable<Outcome> search(EnginePtr e, protocol::params::FsSearchParams p);

}  // namespace qz::rpc::files
