#pragma once
// Agent texts that clients and stored sessions carry, turned into a harness family and an agent: the agent
// table's rows (agents/def.hpp) name their family, and an ACP agent is a registry row or "acp:<command>".
// What differs between families is each family's to answer (family.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agents/def.hpp"
#include "protocol/ids.hpp"

namespace qz::adapters::harness {

using protocol::ids::Harness;

struct ResolvedAgent {
  Harness harness;
  std::optional<std::string> agent;  // only for acp
  bool operator==(const ResolvedAgent&) const = default;
};

// A row by id, or by harness family name (codex, opencode, claude_code; acp has no row).
const HarnessDef* setup_row(std::string_view id_or_harness);
// What a row's chats run in: its own native family, else ACP running the row's agent.
ResolvedAgent run_by(const HarnessDef& row);
// "acp:<rest>", a table id, or a native family name ("claude" too); none for anything else.
std::optional<ResolvedAgent> resolve_agent(std::string_view text);
// The agent a new chat of family `h` runs and stores (Family::session_agent).
std::optional<std::string> session_agent(Harness h, const std::optional<std::string>& agent);
// The id to show and store (Family::agent_id); resolve_agent undoes it.
std::string agent_id(Harness h, const std::optional<std::string>& agent);
// The family a client names by `text`: one of a family's names ("claude" too).
std::optional<Harness> parse(std::string_view text);
// How a harness's model names the tool `tool` of the MCP server `server`.
std::string collab_tool_name(Harness h, std::string_view server, std::string_view tool);
// The agent id a new chat runs when its client names none: the own agent of the family that runs by default.
std::string default_agent_id();
// The approval mode in which a chat of `h` only reads, if the family has one (Family::read_only_mode).
std::optional<std::string> read_only_mode(Harness h);
// The name the family a client names by `text` keeps its model catalogs under (Family::catalog_name);
// none when `text` names no family.
std::optional<std::string> catalog_name(std::string_view text);
// The listed native rows, whose usage is counted in tokens.
std::vector<std::string> token_usage_agent_ids();

}  // namespace qz::adapters::harness

namespace qz::adapters::paths {

// The path unchanged when it has a character that is not white space; otherwise the empty list.
std::vector<std::string> one(std::string_view path);

}  // namespace qz::adapters::paths
