#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::claude {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/claude", ".claude/local/claude"};
}  // namespace

// The skills of the user's enabled plugins come from the Claude Code adapter's plugin finder, which is not
// part of this library; until it is wired in, no own skills are reported.
std::vector<setup::OwnSkills> own_skills(const std::filesystem::path&) { return {}; }

constinit const HarnessDef DEF{
    .id = "claude",
    .display_name = "Claude Code",
    .program = "claude",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::claude_code,
    .listed = true,
    .icon_light = icons::claude,
    .icon_dark = icons::claude,
    .subscription_url = "https://claude.ai/settings/usage",
    .credential_source = std::nullopt,
    .home = {".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
    // Without an override the file sits in the home directory itself, not inside `.claude`.
    .mcp = setup::McpConfig{{".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
                            {".claude.json", std::pair{"CLAUDE_CONFIG_DIR", ".claude.json"}},
                            setup::McpFormat::claude_json},
    .skills_dir = {".claude/skills", std::pair{"CLAUDE_CONFIG_DIR", "skills"}},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::claude
