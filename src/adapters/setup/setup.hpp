#pragma once
// The setup view of the built-in agent table, and the MCP server entries kept in agents' own files.

#include <string>
#include <string_view>

#include "adapters/agents/def.hpp"

namespace qz::adapters::setup {

// The same lookup as agents::find.
const HarnessDef* find(std::string_view id);
// Every id in table order joined with ", ", for messages.
std::string ids_joined();

}  // namespace qz::adapters::setup

#include <optional>

#include "adapters/setup/toml.hpp"
#include "protocol/skills.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::setup {

// A server's entry in one dialect, members in the dialect's order.
json::Value mcp_render(McpFormat format, const protocol::skills::McpServer& server);
// The entry a file has under `name`; none when the file (text) or the entry is absent. Errors are plain
// texts: "doesn't parse as JSON: ...", "isn't a JSON object", "`key` isn't an object", and the TOML ones.
Result<std::optional<json::Value>> mcp_entry(McpFormat format, const std::optional<std::string>& text,
                                             std::string_view name);
// The whole new text of the file with the entry set (server given) or removed (none). Every byte the edit
// does not replace or remove stays as it was; new text is laid out as the file's own. Taking out the last
// JSON entry takes its servers object with it, so an entry added to a file without one and removed again
// leaves the file as it was.
Result<std::string> mcp_set(McpFormat format, const std::optional<std::string>& text, std::string_view name,
                            const std::optional<protocol::skills::McpServer>& server);

json::Value toml_to_json(const toml::Item& item);
Result<toml::Item> json_to_toml_value(const json::Value& v);

}  // namespace qz::adapters::setup
