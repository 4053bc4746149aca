#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::copilot {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/copilot"};
constexpr std::string_view launch[] = {"copilot", "--acp"};
constexpr RegistryEntry registry{
    .id = "github-copilot",
    .display_name = "GitHub Copilot CLI",
    .launch = launch,
    .homepage = "https://github.com/github/copilot-cli",
    .description = "GitHub's Copilot coding agent CLI, served over ACP.",
    .notes = "Needs Copilot CLI 0.0.397+ (first with `--acp`) and a GitHub account with Copilot access: a fine-grained PAT with the Copilot Requests permission as COPILOT_GITHUB_TOKEN (held by the gateway), or `copilot login`. Verified 2026-09-14 (1.0.83): with no credentials session/new fails with -32000; with stale ones it succeeds and the auth error arrives as the first turn's agent-message text (ending in turn_completed).",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".copilot/skills", std::pair{"COPILOT_HOME", "skills"}};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

constinit const HarnessDef DEF{
    .id = "github-copilot",
    .display_name = "GitHub Copilot CLI",
    .program = "copilot",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icons::copilot_light,
    .icon_dark = icons::copilot_dark,
    .subscription_url = "https://github.com/settings/copilot/features",
    .credential_source = std::nullopt,
    .home = {".copilot", std::pair{"COPILOT_HOME", ""}},
    .mcp = setup::McpConfig{{".copilot", std::pair{"COPILOT_HOME", ""}}, {".copilot/mcp-config.json", std::pair{"COPILOT_HOME", "mcp-config.json"}}, setup::McpFormat::copilot_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::copilot
