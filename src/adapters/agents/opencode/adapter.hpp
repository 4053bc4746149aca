#pragma once
// The OpenCode adapter's per-chat state (the chat's session on the shared server) lands with the adapter; a
// chat has no child process of its own.

#include "adapters/handle.hpp"

namespace qz::adapters::agents::opencode::adapter {

struct OpencodeHandle : Handle {};

}  // namespace qz::adapters::agents::opencode::adapter
