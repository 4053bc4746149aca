#pragma once
// MCP servers the daemon keeps in `mcp.json` and writes into each harness's own configuration file. Only
// entries the daemon wrote (or found identical to what it would write) are ever changed or taken out; a
// different entry of the same name is a conflict and stays. A harness file gets a one-time backup before
// its first change and is replaced through a hidden temporary file, keeping its permission bits.
// Callers hold the skills lock; every call blocks (files).

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/setup/home.hpp"
#include "core/settings/skill_store_files.hpp"
#include "daemon/skills/store.hpp"
#include "protocol/params/harness_skills.hpp"
#include "protocol/skills.hpp"

namespace qz::skills {

using McpManifest = core::settings::skill_store::McpManifest;
using McpEntry = core::settings::skill_store::McpEntry;

struct McpRow {
  std::filesystem::path file;
  std::string agent;
  adapters::setup::McpConfig mcp;
  bool present = false;
};
std::vector<McpRow> mcp_rows(const std::filesystem::path& home);

McpManifest mcp_load(const Skills& s);
void mcp_save(const Skills& s, const McpManifest& manifest);

// The text, none for a missing file, or the error's text.
std::variant<std::optional<std::string>, std::string> read_config(const std::filesystem::path& path);
std::optional<std::string> write_config(const std::filesystem::path& path, const std::string& text);

protocol::skills::McpLinkStatus mcp_link_one(const McpRow& row, const std::string& name, McpEntry& entry);
void mcp_unlink_one(const McpRow& row, const std::string& name, McpEntry& entry);
protocol::skills::McpList mcp_list_locked(const Skills& s, const std::filesystem::path& home, McpManifest& manifest);

protocol::skills::McpList mcp_list(Skills& s);
protocol::skills::McpList mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p);
protocol::skills::McpList mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p);
bool mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p);

}  // namespace qz::skills
