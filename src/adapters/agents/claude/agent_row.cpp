/*
 * Describes Claude Code to the rest of the program as one constant row of data: where its program
 * and configuration are found, how it is installed, detected and logged out, and which functions
 * supply its skills and usage. The row refers to the static arrays declared above it and to
 * columns and functions defined elsewhere, and agent_rows hands it out by pointer.
 */
#include "adapters/agents/claude/agent_row.hpp"

#include "adapters/agents/claude/row_columns.hpp"
#include "adapters/agents/claude/usage.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::claude {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/claude", ".claude/local/claude"};
// The curl entry's second command succeeds only if `~/.local/bin/claude` is a link whose target
// contains `/.local/share/claude/versions/`; for a regular file readlink prints nothing and grep
// fails. The third command deletes both that link and the folder it points into.
constexpr adapters::setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT("https://claude.ai/install.sh", "bash"),
     "readlink \"$HOME/.local/bin/claude\" | grep -q \"/.local/share/claude/versions/\"",
     "rm -f ~/.local/bin/claude && rm -rf ~/.local/share/claude"},
    QZ_NPM_INSTALLER("@anthropic-ai/claude-code", "claude"),
    QZ_BREW_CASK("claude-code"),
};
constexpr std::string_view detect = QZ_CLAUDE_DETECT(
    "claude", "", "no credentials file, keychain item, or ANTHROPIC_API_KEY / CLAUDE_CODE_OAUTH_TOKEN");
}  // namespace

// `constinit` makes the compiler reject any initializer that would need to run at startup, so code
// in other static initializers can read the row.
constinit const HarnessDef DEF{
    .id = "claude",
    .display_name = "Claude Code",
    .program = "claude",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::claude_code,
    .listed = true,
    .icon_light = columns::icon,
    .icon_dark = columns::icon,
    .subscription_url = "https://claude.ai/settings/usage",
    .credential_source = std::nullopt,
    .home = {".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
    // Without an override the file sits in the home directory itself, not inside `.claude`.
    .mcp = adapters::setup::McpConfig{{".claude", std::pair{"CLAUDE_CONFIG_DIR", ""}},
                                      {".claude.json", std::pair{"CLAUDE_CONFIG_DIR", ".claude.json"}},
                                      adapters::setup::McpFormat::claude_json},
    .skills_dir = {".claude/skills", std::pair{"CLAUDE_CONFIG_DIR", "skills"}},
    .own_skills = &own_skills,
    .usage = &usage::account_usage,
    .account_methods = columns::account_methods,
    .single_reason = "",
    .logout_command = "claude auth logout",
    .auth_methods = columns::auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl, npm, or Homebrew",
    .min_versions = {},
    .detect_snippet = detect,
    .limit_free_methods = columns::limit_free_methods,
};

// The array is static, so the returned span stays valid after the call.
std::span<const HarnessDef* const> agent_rows() {
  static constexpr const HarnessDef* rows[] = {&DEF};
  return rows;
}

}  // namespace qz::adapters::agents::claude
