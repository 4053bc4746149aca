#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/claude/agent_row.hpp"
#include "adapters/agents/claude/row_columns.hpp"
#include "adapters/agents/claude/usage.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::claude_acp {

namespace {
constexpr std::span<const std::string_view> install_paths{};
constexpr std::string_view launch[] = {"claude-agent-acp"};
constexpr RegistryEntry registry{
    .id = "claude-code-acp",
    .display_name = "Claude Code (ACP)",
    .launch = launch,
    .homepage = "https://github.com/agentclientprotocol/claude-agent-acp",
    .description = "Anthropic's Claude Code exposed over ACP via the Claude Agent SDK adapter.",
    .notes = "Install with `npm install -g @agentclientprotocol/claude-agent-acp` (the renamed, maintained successor "
             "of the deprecated @zed-industries/claude-code-acp; Node 22+). Uses Claude Code credentials: an Anthropic "
             "API key or `claude setup-token` OAuth token held by the gateway (shared with the native Claude Code "
             "harness), or the host's existing Claude Code login. Verified 2026-09-14 (0.77.0): session/new succeeds "
             "without credentials; the auth failure appears on the first turn.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    QZ_NPM_INSTALLER("@agentclientprotocol/claude-agent-acp", "claude-agent-acp"),
};
constexpr std::string_view detect =
    QZ_CLAUDE_DETECT("claude-code-acp", " (Claude Code login, shared with the ACP adapter)",
                     "no Claude Code credentials file, keychain item, or ANTHROPIC_API_KEY / CLAUDE_CODE_OAUTH_TOKEN");

// The same plugin skills and account usage as the native Claude Code row.
std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return claude::own_skills(home); }

}  // namespace

constinit const HarnessDef DEF{
    .id = "claude-code-acp",
    .display_name = "Claude Code (ACP)",
    .program = "claude-agent-acp",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = false,
    .icon_light = claude::columns::icon,
    .icon_dark = claude::columns::icon,
    .subscription_url = "https://claude.ai/settings/usage",
    .credential_source = "claude",
    .home = {".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
    .mcp = setup::McpConfig{{".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
                            {".claude.json", std::pair{"CLAUDE_CONFIG_DIR", ".claude.json"}},
                            setup::McpFormat::claude_json},
    .skills_dir = {".claude/skills", std::pair{"CLAUDE_CONFIG_DIR", "skills"}},
    .own_skills = &own_skills,
    .usage = &claude::usage::account_usage,
    .account_methods = claude::columns::account_methods,
    .single_reason = "",
    .logout_command = "claude auth logout",
    .auth_methods = claude::columns::auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need npm (claude-agent-acp's only distribution channel)",
    .min_versions = {},
    .detect_snippet = detect,
    .limit_free_methods = claude::columns::limit_free_methods,
};

}  // namespace qz::adapters::agents::acp::builtin::claude_acp
