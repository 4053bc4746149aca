#pragma once
// Records of the skills feature area.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.hpp"

namespace qz::protocol::skills {

enum class McpTransport { stdio, http };
QZ_JSON_ENUM(McpTransport, stdio, http)

// One MCP server the user set up. The maps iterate in ascending byte order of their keys, so every rendered
// form lists them that way. Read leniently (unknown keys ignored; only `transport` required); always
// written with all six keys.
struct McpServer {
  McpTransport transport = McpTransport::stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool operator==(const McpServer&) const = default;
};
QZ_JSON_RECORD(McpServer, (transport, command, args, env, url, headers), .defaulted("args", "env", "headers"))

// One file of a skill as it travels in `skills.stage`. Unknown keys are ignored; `data` is standard base64.
struct SkillFile {
  std::string path;
  std::string data;
  bool executable = false;
  bool operator==(const SkillFile&) const = default;
};
QZ_JSON_RECORD(SkillFile, (path, data, executable), .defaulted("executable"))

}  // namespace qz::protocol::skills
