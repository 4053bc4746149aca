#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::cursor {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/cursor-agent"};
constexpr std::string_view launch[] = {"cursor-agent", "acp"};
constexpr RegistryEntry registry{
    .id = "cursor-agent",
    .display_name = "Cursor",
    .launch = launch,
    .homepage = "https://cursor.com/docs/cli/acp",
    .description = "Cursor's coding agent CLI, served over ACP.",
    .notes = "Requires a cursor-agent build from 2025.11.06 or later (the oldest build proven to carry the `acp` subcommand; 2025.10.28 and earlier lack it — run `cursor-agent update`; it is hidden from `--help` but works) plus CURSOR_API_KEY (held by the gateway) or `cursor-agent login`. The gateway never calls ACP authenticate(cursor_login): without a stored login it opens a browser and blocks.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".cursor/skills", std::nullopt};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

constinit const HarnessDef DEF{
    .id = "cursor-agent",
    .display_name = "Cursor CLI",
    .program = "cursor-agent",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icons::cursor_light,
    .icon_dark = icons::cursor_dark,
    .subscription_url = "https://cursor.com/dashboard",
    .credential_source = std::nullopt,
    .home = {".cursor", std::nullopt},
    .mcp = setup::McpConfig{{".cursor", std::nullopt}, {".cursor/mcp.json", std::nullopt}, setup::McpFormat::cursor_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::cursor
