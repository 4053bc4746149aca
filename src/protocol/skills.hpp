#pragma once
// Records of the skills feature area.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::protocol::skills {

enum class McpTransport { stdio, http };

// One MCP server the user set up. The maps iterate in ascending byte order of their keys, so every rendered
// form lists them that way.
struct McpServer {
  McpTransport transport = McpTransport::stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool operator==(const McpServer&) const = default;
};

}  // namespace qz::protocol::skills
