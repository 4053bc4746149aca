/*
 * Checks an MCP server's name first, then the one field its transport needs, then the free-form
 * values, returning the first refusal text or none. The texts are string literals, so the returned
 * view never dangles.
 */
#include "protocol/skills.hpp"

namespace qz::protocol::skills {

namespace {

// The explicit length 3 keeps the leading NUL in the set; built from the bare literal, the view
// would end there and match nothing.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string_view> mcp_server_refusal(std::string_view name, const McpServer& server) {
  bool name_ok = !name.empty() && name.size() <= 64 && name.front() != '.';
  for (char c : name) name_ok = name_ok && name_char(c);
  if (!name_ok) return "bad server name: letters, digits, `.`, `_` and `-` only";

  if (server.transport == McpTransport::http) {
    const auto& url = server.url;
    if (!url || url->empty() || has_line_break_or_nul(*url) ||
        (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0))
      return "the URL must start with https:// or http://";
  } else {
    const auto& cmd = server.command;
    if (!cmd || cmd->empty() || has_line_break_or_nul(*cmd)) return "a command is needed";
  }

  bool clean = true;
  for (const auto& a : server.args) clean = clean && !has_line_break_or_nul(a);
  // Arguments, environment and headers are tested for both transports, keys as well as values.
  for (const auto* map : {&server.env, &server.headers})
    for (const auto& [k, v] : *map) clean = clean && !has_line_break_or_nul(k) && !has_line_break_or_nul(v);
  if (!clean) return "a value has a line break or NUL in it";
  return std::nullopt;
}

}  // namespace qz::protocol::skills
