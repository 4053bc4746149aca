#pragma once
// Places under the user's home where agents keep their configuration, MCP servers and skills.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/usage.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::setup {

// A place relative to the home directory that an environment variable may move.
struct HomePath {
  std::string_view rel;
  // The variable and the sub-path appended to its value (empty: the value is the place itself).
  std::optional<std::pair<std::string_view, std::string_view>> env;

  // The override applies only when the variable is set and not empty; its value is taken as is (a relative
  // value gives a relative path).
  std::filesystem::path resolve(const std::filesystem::path& home) const;
};

// The dialect of an agent's MCP configuration file; codex_toml is TOML, the others JSON.
enum class McpFormat { claude_json, codex_toml, opencode_json, qwen_json, cursor_json, copilot_json };

struct McpConfig {
  HomePath dir;   // the agent counts as set up when this folder exists
  HomePath file;  // the file holding the servers
  McpFormat format;
};

// How the skills subsystem treats a row; every built-in row is `link`, `off` removes a row from the targets.
enum class SkillsMode { link, copy, off };

// A skills folder an agent keeps itself.
struct OwnSkills {
  enum class From { built_in, folder, plugin };
  std::filesystem::path dir;
  From from = From::folder;
  std::string plugin;  // the plugin's name when `from` is plugin
  bool operator==(const OwnSkills&) const = default;
};

std::string_view from_name(OwnSkills::From f);

using OwnSkillsFn = std::vector<OwnSkills> (*)(const std::filesystem::path& home);

// An account's rate-limit windows, or a sentence for the user that says why there are none.
using AccountUsage = std::variant<protocol::events::UsageInfo, std::string>;
// Reads the usage of the account whose credentials are the given environment pairs. Never fails otherwise.
using UsageFn = rt::awaitable<AccountUsage> (*)(std::vector<std::pair<std::string, std::string>> env);

// A failed usage request in a user's sentence, without its URL: the failure's own cause where there is one,
// else "timed out" or "request failed".
std::string without_url(const Error& error);

// For agents that keep no skills of their own.
std::vector<OwnSkills> no_own_skills(const std::filesystem::path& home);

}  // namespace qz::adapters::setup
