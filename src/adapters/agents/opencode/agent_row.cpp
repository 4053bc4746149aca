#include "adapters/agents/opencode/agent_row.hpp"

#include "adapters/agents/icons.hpp"
#include "adapters/agents/opencode/account_usage.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::opencode {

namespace {
constexpr std::string_view install_paths[] = {".opencode/bin/opencode"};
constexpr setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT("https://opencode.ai/install", "bash"),
     "[ -f \"$HOME/.opencode/bin/opencode\" ] && [ ! -L \"$HOME/.opencode/bin/opencode\" ]",
     "rm -f ~/.opencode/bin/opencode"},
    QZ_NPM_INSTALLER("opencode-ai", "opencode"),
    QZ_BREW_FORMULA("anomalyco/tap/opencode"),
};
constexpr std::string_view opencode_hint =
    "Stored in opencode's own auth.json, exactly as `opencode auth login` would.";
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "anthropic_api_key",
     .label = "Anthropic API key",
     .hint = opencode_hint,
     .secret_label = "Anthropic API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::JsonFile{"XDG_DATA_HOME", ".local/share", "opencode/auth.json", "anthropic", true}},
    {.id = "openai_api_key",
     .label = "OpenAI API key",
     .hint = opencode_hint,
     .secret_label = "OpenAI API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::JsonFile{"XDG_DATA_HOME", ".local/share", "opencode/auth.json", "openai", true}},
    {.id = "openrouter_api_key",
     .label = "OpenRouter API key",
     .hint = opencode_hint,
     .secret_label = "OpenRouter API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::JsonFile{"XDG_DATA_HOME", ".local/share", "opencode/auth.json", "openrouter", true}},
};
// A size that cannot be read counts as 0, so an unreadable file reads as present but empty.
constexpr std::string_view detect = R"SH(AF="${XDG_DATA_HOME:-$HOME/.local/share}/opencode/auth.json"
S=0
if [ -f "$AF" ]; then S=$({ wc -c <"$AF"; } 2>/dev/null | tr -d ' '); fi
case "$S" in ''|*[!0-9]*) S=0 ;; esac
if [ -f "$AF" ] && [ "$S" -gt 3 ]; then A=yes; D="found provider credentials in $AF"
elif [ -f "$AF" ]; then A=no; D="$AF exists but has no providers configured"
else A=unknown; D="no auth.json under ${XDG_DATA_HOME:-\$HOME/.local/share}/opencode (a provider key in the environment would still work)"
fi
)SH" QZ_EMIT("opencode");
constexpr std::string_view light_icon = QZ_ICON("#000000", "OC");
constexpr std::string_view dark_icon = QZ_ICON("#ffffff", "OC");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }
}  // namespace

constinit const HarnessDef DEF{
    .id = "opencode",
    .display_name = "OpenCode",
    .program = "opencode",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::opencode,
    .listed = true,
    .icon_light = light_icon,
    .icon_dark = dark_icon,
    .subscription_url = "https://opencode.ai/zen",
    .credential_source = std::nullopt,
    // The home follows the data folder, the configuration file the config folder.
    .home = {".local/share/opencode", std::pair{"XDG_DATA_HOME", "opencode"}},
    .mcp = setup::McpConfig{{".local/share/opencode", std::pair{"XDG_DATA_HOME", "opencode"}},
                            {".config/opencode/opencode.json", std::pair{"XDG_CONFIG_HOME", "opencode/opencode.json"}},
                            setup::McpFormat::opencode_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .usage = &usage::account_usage,
    .account_methods = {},
    .single_reason = "Keeps its keys in its own auth.json.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl, npm, or Homebrew",
    .min_versions = {},
    .detect_snippet = detect,
};

std::span<const HarnessDef* const> agent_rows() {
  static constexpr const HarnessDef* rows[] = {&DEF};
  return rows;
}

}  // namespace qz::adapters::agents::opencode
