#pragma once
// Records of the skills feature area: MCP server definitions with their link state in each agent, skill
// files, listings, bundles and fetch jobs. Only `McpServer` (with `McpTransport`) and `SkillFile` are ever
// read; every other record is written into answers. No key is ever left out: an absent optional text is
// null, an empty list `[]`, an empty map `{}`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/codec.hpp"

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

// Tests a server's name and definition before it is stored; the first refusal text, or none.
std::optional<std::string_view> mcp_server_refusal(std::string_view name, const McpServer& server);

// A managed server's entry in one agent's configuration.
enum class McpLinkStatus { linked, off, conflict, failed };
QZ_JSON_ENUM(McpLinkStatus, linked, off, conflict, failed)

struct McpLink {
  std::string agent;
  McpLinkStatus status = McpLinkStatus::off;
  bool operator==(const McpLink&) const = default;
};
QZ_JSON_RECORD(McpLink, (agent, status))

struct McpServerInfo {
  std::string name;
  McpServer server;
  std::uint64_t updated_at = 0;
  std::vector<McpLink> links;
  bool operator==(const McpServerInfo&) const = default;
};
QZ_JSON_RECORD(McpServerInfo, (name, server, updated_at, links))

// An agent whose configuration can carry MCP entries.
struct McpAgent {
  std::string id;
  std::string file;  // "~/..." under the home folder
  bool present = false;
  bool operator==(const McpAgent&) const = default;
};
QZ_JSON_RECORD(McpAgent, (id, file, present))

// A removed skill or MCP server.
struct SkillRemoved {
  std::string name;
  std::uint64_t deleted_at = 0;
  bool operator==(const SkillRemoved&) const = default;
};
QZ_JSON_RECORD(SkillRemoved, (name, deleted_at))

// The answer of `skills.mcp_list`, `skills.mcp_add` and `skills.mcp_link`.
struct McpList {
  std::vector<McpServerInfo> servers;  // ascending name
  std::vector<SkillRemoved> removed;   // ascending name
  std::vector<McpAgent> agents;
  std::vector<std::string> unsupported;  // agents whose configuration the daemon does not write
  bool operator==(const McpList&) const = default;
};
QZ_JSON_RECORD(McpList, (servers, removed, agents, unsupported))

// One file of a skill as it travels in `skills.stage` and `skills.export`. Unknown keys are ignored; `data`
// is standard base64 with padding.
struct SkillFile {
  std::string path;  // relative to the skill's folder
  std::string data;
  bool executable = false;
  bool operator==(const SkillFile&) const = default;
};
QZ_JSON_RECORD(SkillFile, (path, data, executable), .defaulted("executable"))

enum class SkillLinkStatus { linked, conflict, failed };
QZ_JSON_ENUM(SkillLinkStatus, linked, conflict, failed)

// A skill's state in one skills folder of the agents.
struct SkillLink {
  std::string dir;
  SkillLinkStatus status = SkillLinkStatus::linked;
  bool operator==(const SkillLink&) const = default;
};
QZ_JSON_RECORD(SkillLink, (dir, status))

struct SkillInfo {
  std::string name;
  std::string description;  // from SKILL.md's front matter; empty when none
  std::string hash;         // 64 lower-case hex digits of SHA-256 over the files
  std::uint64_t updated_at = 0;
  std::optional<std::string> source;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<SkillLink> links;
  bool operator==(const SkillInfo&) const = default;
};
QZ_JSON_RECORD(SkillInfo, (name, description, hash, updated_at, source, files, bytes, links))

// One skills folder of the agents.
struct SkillTarget {
  std::string dir;  // "~/..." under the home folder
  std::vector<std::string> agents;
  bool operator==(const SkillTarget&) const = default;
};
QZ_JSON_RECORD(SkillTarget, (dir, agents))

// A skill folder in a target that the store does not manage.
struct UnmanagedSkill {
  std::string name;
  std::string description;
  std::string dir;
  bool operator==(const UnmanagedSkill&) const = default;
};
QZ_JSON_RECORD(UnmanagedSkill, (name, description, dir))

enum class AgentSkillSource { folder, built_in, plugin };
QZ_JSON_ENUM(AgentSkillSource, folder, built_in, plugin)

// A skill an agent has by itself, outside the store.
struct AgentSkill {
  std::string name;
  std::string description;
  std::vector<std::string> agents;
  AgentSkillSource from = AgentSkillSource::folder;
  std::optional<std::string> plugin;
  std::string dir;
  bool operator==(const AgentSkill&) const = default;
};
QZ_JSON_RECORD(AgentSkill, (name, description, agents, from, plugin, dir))

// The answer of `skills.list`, `skills.adopt` and `skills.install`.
struct SkillsList {
  std::vector<SkillInfo> skills;      // ascending name
  std::vector<SkillRemoved> removed;  // ascending name
  std::vector<SkillTarget> targets;
  std::vector<std::string> unsupported;
  std::vector<UnmanagedSkill> unmanaged;
  std::vector<AgentSkill> agent_skills;
  bool operator==(const SkillsList&) const = default;
};
QZ_JSON_RECORD(SkillsList, (skills, removed, targets, unsupported, unmanaged, agent_skills))

// A whole skill: the answer of `skills.export`.
struct SkillBundle {
  std::string name;
  std::string hash;  // computed afresh over the files sent
  std::uint64_t updated_at = 0;
  std::optional<std::string> source;
  std::vector<SkillFile> files;
  bool operator==(const SkillBundle&) const = default;
};
QZ_JSON_RECORD(SkillBundle, (name, hash, updated_at, source, files))

enum class SkillFetchState { running, succeeded, failed };
QZ_JSON_ENUM(SkillFetchState, running, succeeded, failed)

// A skill a fetch found.
struct SkillCandidate {
  std::string path;  // inside the source
  std::string name;
  std::string description;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> problem;  // a text for the user
  bool operator==(const SkillCandidate&) const = default;
};
QZ_JSON_RECORD(SkillCandidate, (path, name, description, files, bytes, problem))

struct SkillFetchJob {
  std::string id;  // 32 lower-case hex digits
  std::string source;
  SkillFetchState state = SkillFetchState::running;
  std::optional<std::string> error;  // why it failed
  std::vector<SkillCandidate> found;
  bool operator==(const SkillFetchJob&) const = default;
};
QZ_JSON_RECORD(SkillFetchJob, (id, source, state, error, found))

// The small answers of the `skills.` methods.
struct SkillsFetchAnswer {
  SkillFetchJob job;  // the new job, running
};
QZ_JSON_RECORD(SkillsFetchAnswer, (job))

struct SkillsFetchStatusAnswer {
  std::vector<SkillFetchJob> jobs;  // the most recently started first
};
QZ_JSON_RECORD(SkillsFetchStatusAnswer, (jobs))

// `skills.commit`, `skills.remove`, `skills.mcp_remove`: false when the store judged the request to have no
// effect.
struct SkillsAppliedAnswer {
  bool applied = false;
};
QZ_JSON_RECORD(SkillsAppliedAnswer, (applied))

// `skills.stage`: an empty object, not null.
struct SkillsStagedAnswer {};
QZ_JSON_RECORD(SkillsStagedAnswer, ())

// The failure of `skills.export` for a name the store does not hold.
inline std::string no_skill_named(std::string_view name) { return "no skill named " + std::string(name); }

}  // namespace qz::protocol::skills

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpTransport)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpServer)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpLinkStatus)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpLink)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpServerInfo)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpAgent)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillRemoved)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::McpList)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillFile)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillLinkStatus)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillLink)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillInfo)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillTarget)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::UnmanagedSkill)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::AgentSkillSource)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::AgentSkill)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillsList)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillBundle)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillFetchState)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillCandidate)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillFetchJob)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillsFetchAnswer)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillsFetchStatusAnswer)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillsAppliedAnswer)
QZ_JSON_SHARED_CODECS(qz::protocol::skills::SkillsStagedAnswer)
