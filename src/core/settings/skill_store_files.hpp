#pragma once
// The skill store's own files in its folder (the data dir's `skills`): the manifest `manifest.json` of the
// skills in the store and those removed, and `mcp.json` of the MCP servers the daemon manages. Each is
// read at the start of a store operation and written back whole after a change, through a temporary file
// and a rename. A file that does not read fails every operation that reads it (-32000) until the user
// repairs or removes it: the daemon never replaces it with an empty one.
//
// Blocking: every call reads or writes files; the store's operations run one at a time on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "protocol/skills.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::skill_store {

// One skill of the store.
struct Entry {
  std::string hash;
  std::uint64_t updated_at = 0;
  std::optional<std::string> source;
  std::string description;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Entry&) const = default;
};
QZ_JSON_RECORD(Entry, (hash, updated_at, source, description, files, bytes),
               .defaulted("description", "files", "bytes"))

// manifest.json. Names in ascending byte order; a name given twice keeps its last value.
struct Manifest {
  std::map<std::string, Entry> skills;
  std::map<std::string, std::uint64_t> removed;  // name -> when it was removed
  bool operator==(const Manifest&) const = default;
};
QZ_JSON_RECORD(Manifest, (skills, removed), .defaulted("skills", "removed"))

// One managed MCP server.
struct McpEntry {
  protocol::skills::McpServer server;
  std::uint64_t updated_at = 0;
  std::set<std::string> agents;   // the agents it is meant for
  std::set<std::string> written;  // the agents whose configuration holds it
  bool operator==(const McpEntry&) const = default;
};
QZ_JSON_RECORD(McpEntry, (server, updated_at, agents, written), .defaulted("agents", "written"))

// mcp.json.
struct McpManifest {
  std::map<std::string, McpEntry> servers;
  std::map<std::string, std::uint64_t> removed;
  bool operator==(const McpManifest&) const = default;
};
QZ_JSON_RECORD(McpManifest, (servers, removed), .defaulted("servers", "removed"))

// `store_dir` is the skill store's folder. A missing file is the empty record.
Result<Manifest> load(const std::filesystem::path& store_dir);
Result<void> save(const std::filesystem::path& store_dir, const Manifest& manifest);
Result<McpManifest> mcp_load(const std::filesystem::path& store_dir);
Result<void> mcp_save(const std::filesystem::path& store_dir, const McpManifest& manifest);

}  // namespace qz::core::settings::skill_store
