#pragma once
// The Claude Code adapter's per-chat state (the `claude` child in stream-JSON mode) lands with the adapter;
// it shows no child process to the engine's process table.

namespace qz::adapters::agents::claude::adapter {

struct ClaudeHandle {};

}  // namespace qz::adapters::agents::claude::adapter
