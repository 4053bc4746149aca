#include "adapters/agents/def.hpp"
#include "adapters/agents/install_texts.hpp"
#include "adapters/agents/claude_signin.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/claude/usage.hpp"

namespace qz::adapters::agents::claude {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/claude", ".claude/local/claude"};
constexpr setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT("https://claude.ai/install.sh", "bash"),
     "readlink \"$HOME/.local/bin/claude\" | grep -q \"/.local/share/claude/versions/\"",
     "rm -f ~/.local/bin/claude && rm -rf ~/.local/share/claude"},
    QZ_NPM_INSTALLER("@anthropic-ai/claude-code", "claude"),
    QZ_BREW_CASK("claude-code"),
};
constexpr std::string_view detect =
    QZ_CLAUDE_DETECT("claude", "", "no credentials file, keychain item, or ANTHROPIC_API_KEY / CLAUDE_CODE_OAUTH_TOKEN");
}  // namespace

// own_skills, the skills folders of the user's enabled plugins, lives with the plugin finder.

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
    .usage = &usage::account_usage,
    .account_methods = claude_signin::account_methods,
    .single_reason = "",
    .logout_command = "claude auth logout",
    .auth_methods = claude_signin::auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl, npm, or Homebrew",
    .min_versions = {},
    .detect_snippet = detect,
    .limit_free_methods = claude_signin::limit_free_methods,
};

}  // namespace qz::adapters::agents::claude
