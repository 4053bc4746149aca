#pragma once
// The request client over this machine's daemon socket (`qz mcp` talks to its daemon so).

#include <filesystem>
#include <memory>

#include "daemon/collab/peers/ndjson_conn.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::peers {

// A client over the local socket at `socket` (qz.sock of a data dir).
rt::awaitable<Result<std::shared_ptr<NdjsonConn>>> connect_local(std::filesystem::path socket);

}  // namespace qz::collab::peers
