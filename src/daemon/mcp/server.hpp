#pragma once
// mcp/: `qz mcp`, the MCP server agents use the collaboration tools through.
//
// `qz mcp`: the MCP server over stdio through which an agent uses the collaboration tools. Chat mode (the
// daemon launched the agent with QUILLORY_SOCKET and QUILLORY_SESSION_TOKEN) or outside mode (`--as NAME`,
// attached to the daemon under that name, its wait cursor kept in a file so the name resumes after a
// restart). Every tool call becomes one `collab.*` request; nothing but MCP frames goes to the output.

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace qz::mcp {

struct RunOptions {
  std::optional<std::string> as_name;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> data_dir;
  int in_fd = 0;
  int out_fd = 1;
};

// Serves until the end of the input; an error for a missing chat environment, a failed attach or a read
// error on the input.
Result<void> run(const RunOptions& options);

}  // namespace qz::mcp
