#pragma once
// What an adapter needs to start, resume or fork a chat's harness. The engine builds it; each adapter reads
// the fields its harness uses and ignores the rest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::adapters::session_spec {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The name the chat's collaboration server has in every harness's configuration.
inline constexpr std::string_view kCollabServerName = "quillory";

// One MCP server handed to the harness.
struct McpServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  EnvPairs env;
  bool operator==(const McpServerSpec&) const = default;
};

struct SessionSpec {
  std::string session_id;  // "s-" and a UUID
  std::filesystem::path cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // The harness's own permission or sandbox mode name, passed through.
  std::optional<std::string> mode;
  // Reserved: the engine never sets it.
  std::optional<std::string> reserved_text;
  // A separate configuration home for Claude Code, and where its sign-in is copied from.
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> credentials_source;
  // An ACP agent's command line: one text, words separated by blanks.
  std::optional<std::string> agent_cmd;
  // Added to the harness child's environment: the account's credentials and home overrides.
  EnvPairs env;
  // The chat's private checkpoint store ("checkpoints.git" in its directory).
  std::optional<std::filesystem::path> checkpoint_dir;
  std::vector<McpServerSpec> mcp_servers;
  // On resume, the ids of the items the chat's log already holds as completed: a harness that replays its
  // history into the chat leaves these out.
  std::vector<std::string> completed_items;
  bool operator==(const SessionSpec&) const = default;
};

// The collaboration setup of a shared harness runtime (the OpenCode server), which reaches the collaboration
// tools through a plugin instead of a per-chat MCP entry. `secret` is a credential: never log it.
struct RuntimeCollab {
  std::string secret;
  std::string socket;    // qz.sock in the data dir
  std::string data_dir;  // the plugin's files go in its "runtime" folder
};

// Whether the chat has the collaboration tools: a server named exactly "quillory" (byte for byte).
bool carries_collab(const std::vector<McpServerSpec>& servers);

}  // namespace qz::adapters::session_spec

namespace qz::adapters {
using session_spec::McpServerSpec;
using session_spec::RuntimeCollab;
using session_spec::SessionSpec;
}  // namespace qz::adapters
