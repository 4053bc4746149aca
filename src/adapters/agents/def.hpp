#pragma once
// The built-in agents: one static, read-only record per agent program, at once its identity card, its
// launch description and its setup row. Each family's folder holds its own rows (agent_row.cpp; the ACP
// family's built-in agents in acp/builtin/); the table is theirs in registration order (families.cpp), and
// its order is the order of every listing derived from it.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/setup/home.hpp"
#include "adapters/setup/install.hpp"
#include "protocol/ids.hpp"

namespace qz::adapters {

// The registry entry of an agent that runs over ACP.
struct RegistryEntry {
  std::string_view id;
  std::string_view display_name;
  std::span<const std::string_view> launch;  // joined with single blanks: the agent command
  std::string_view homepage;
  std::string_view description;
  std::string_view notes;
  // A non-interactive authentication plan: ACP method ids, then an optional text.
  std::span<const std::string_view> auth_plan_methods;
  std::optional<std::string_view> auth_plan_text;
};

// Native: one of the native harness families starts it; otherwise it is an ACP agent.
using AgentLaunch = std::variant<protocol::ids::Harness, const RegistryEntry*>;

struct HarnessDef {
  std::string_view id;
  std::string_view display_name;
  std::string_view program;
  std::span<const std::string_view> install_paths;
  AgentLaunch launch;
  bool listed = true;
  std::optional<std::string_view> icon_light;
  std::optional<std::string_view> icon_dark;
  std::optional<std::string_view> subscription_url;
  std::optional<std::string_view> credential_source;
  setup::HomePath home;
  std::optional<setup::McpConfig> mcp;
  setup::HomePath skills_dir;
  setup::OwnSkillsFn own_skills = &setup::no_own_skills;
  setup::SkillsMode skills_mode = setup::SkillsMode::link;
  // The account usage reader; none for agents whose accounts publish no usage windows.
  setup::UsageFn usage = nullptr;

  // Sign-in: the method ids that allow named accounts (none: one account, for `single_reason`), the agent's
  // own sign-out command and every sign-in method.
  std::span<const std::string_view> account_methods;
  std::string_view single_reason;
  std::optional<std::string_view> logout_command;
  std::span<const setup::HarnessAuthMethod> auth_methods;
  // Installation and detection: channels in order of preference, the message when no channel's tool is
  // present, lowest versions (first applicable rule decides) and the detection script's fragment for the row.
  std::span<const setup::Installer> installers;
  std::string_view no_installer_message;
  std::span<const setup::MinVersion> min_versions;
  std::string_view detect_snippet;
  // Sign-in methods whose accounts may take over a usage-limited chat although they publish no usage
  // figures (an API key bills per use and has no window to run out).
  std::span<const std::string_view> limit_free_methods = {};

  const RegistryEntry* registry() const {
    auto* r = std::get_if<const RegistryEntry*>(&launch);
    return r ? *r : nullptr;
  }
  std::optional<protocol::ids::Harness> native() const {
    if (auto* h = std::get_if<protocol::ids::Harness>(&launch)) return *h;
    return std::nullopt;
  }
};

namespace agents {

// Every row, family by family in registration order.
std::span<const HarnessDef* const> table();
// The row whose id equals `id` byte for byte, or null.
const HarnessDef* find(std::string_view id);
// The registry entries of every ACP row, unlisted ones included, in table order.
std::vector<const RegistryEntry*> builtin_registry();

}  // namespace agents

}  // namespace qz::adapters
