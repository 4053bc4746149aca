#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::opencode {

namespace {
constexpr std::string_view install_paths[] = {".opencode/bin/opencode"};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

constinit const HarnessDef DEF{
    .id = "opencode",
    .display_name = "OpenCode",
    .program = "opencode",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::opencode,
    .listed = true,
    .icon_light = icons::opencode_light,
    .icon_dark = icons::opencode_dark,
    .subscription_url = "https://opencode.ai/zen",
    .credential_source = std::nullopt,
    // The home follows the data folder, the configuration file the config folder.
    .home = {".local/share/opencode", std::pair{"XDG_DATA_HOME", "opencode"}},
    .mcp = setup::McpConfig{{".local/share/opencode", std::pair{"XDG_DATA_HOME", "opencode"}},
                            {".config/opencode/opencode.json", std::pair{"XDG_CONFIG_HOME", "opencode/opencode.json"}},
                            setup::McpFormat::opencode_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::opencode
