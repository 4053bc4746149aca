#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::kimi {

namespace {
constexpr std::string_view install_paths[] = {".kimi-code/bin/kimi"};
constexpr std::string_view launch[] = {"kimi", "acp"};
constexpr RegistryEntry registry{
    .id = "kimi-cli",
    .display_name = "Kimi CLI",
    .launch = launch,
    .homepage = "https://github.com/MoonshotAI/kimi-code",
    .description = "Moonshot AI's Kimi coding agent, served over ACP.",
    .notes = "Requires Kimi Code CLI 0.9.0+ (first with `kimi acp`) installed and signed in via `kimi login` (device-code flow — the only auth method its ACP `initialize` advertises, and a terminal one, so the gateway never calls it). Kimi reads no credential environment variables. Verified 2026-09-14 (0.14.3): unauthenticated, session/new fails with -32000 \"Authentication required\".",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".kimi-code/skills", std::pair{"KIMI_CODE_HOME", "skills"}};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

constinit const HarnessDef DEF{
    .id = "kimi-cli",
    .display_name = "Kimi Code CLI",
    .program = "kimi",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icons::kimi_light,
    .icon_dark = icons::kimi_dark,
    .subscription_url = "https://www.kimi.com/code",
    .credential_source = std::nullopt,
    .home = {".kimi-code", std::pair{"KIMI_CODE_HOME", ""}},
    .mcp = std::nullopt,
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::kimi
