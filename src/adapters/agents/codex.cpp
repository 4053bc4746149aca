#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::codex {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/codex"};
constexpr setup::HomePath skills_home{".codex/skills", std::pair{"CODEX_HOME", "skills"}};
}  // namespace

// Codex's bundled skills live in `.system` inside its skills folder.
std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  auto dir = skills_home.resolve(home);
  return {{dir / ".system", setup::OwnSkills::From::built_in, {}}, {dir, setup::OwnSkills::From::folder, {}}};
}

constinit const HarnessDef DEF{
    .id = "codex",
    .display_name = "Codex",
    .program = "codex",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::codex,
    .listed = true,
    .icon_light = icons::codex,
    .icon_dark = icons::codex,
    .subscription_url = "https://chatgpt.com/codex/settings/usage",
    .credential_source = std::nullopt,
    .home = {".codex", std::pair{"CODEX_HOME", ""}},
    .mcp = setup::McpConfig{{".codex", std::pair{"CODEX_HOME", ""}},
                            {".codex/config.toml", std::pair{"CODEX_HOME", "config.toml"}},
                            setup::McpFormat::codex_toml},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::codex
