#include "adapters/agents/codex/agent_row.hpp"

#include "adapters/agents/codex/account_usage.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::codex {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/codex"};
constexpr setup::HomePath skills_home{".codex/skills", std::pair{"CODEX_HOME", "skills"}};
constexpr setup::Installer installers[] = {
    QZ_NPM_INSTALLER("@openai/codex", "codex"),
    QZ_BREW_CASK("codex"),
    {"curl", QZ_CURL_SCRIPT("https://chatgpt.com/codex/install.sh", "sh"),
     "readlink \"$HOME/.local/bin/codex\" | grep -q \"/.codex/packages/standalone/\"",
     "rm -f ~/.local/bin/codex ~/.local/bin/codex-code-mode-host && rm -rf ~/.codex/packages/standalone"},
};
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "openai_api_key",
     .label = "OpenAI API key",
     .hint = "Works for codex exec and the TUI. Signing in with a ChatGPT subscription instead is the device-code "
             "button below.",
     .secret_label = "OpenAI API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::JsonFile{"CODEX_HOME", ".codex", "auth.json", "OPENAI_API_KEY", false}},
    {.id = "device_auth",
     .label = "Sign in with ChatGPT (device code)",
     .hint = "Prints a URL and a one-time code in the log below — open the URL on any device with a browser, enter the "
             "code, and the job polls to completion.",
     .secret_label = std::nullopt,
     .command = "codex login --device-auth",
     .login = true,
     .store = setup::store::None{}},
};
constexpr std::string_view detect = R"SH(AF="${CODEX_HOME:-$HOME/.codex}/auth.json"
if [ -n "${CODEX_API_KEY:-}" ]; then A=yes; D="CODEX_API_KEY is set in the environment"
elif [ -f "$AF" ]; then A=yes; D="found $AF (codex login)"
else A=no; D="no auth.json under ${CODEX_HOME:-\$HOME/.codex}, and CODEX_API_KEY is unset"
fi
)SH" QZ_EMIT("codex");
constexpr std::string_view icon = QZ_ICON("#10a37f", "Cx");

// Codex's bundled skills live in `.system` inside its skills folder.
std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  auto dir = skills_home.resolve(home);
  return {{dir / ".system", setup::OwnSkills::From::built_in, {}}, {dir, setup::OwnSkills::From::folder, {}}};
}
}  // namespace

constinit const HarnessDef DEF{
    .id = "codex",
    .display_name = "Codex",
    .program = "codex",
    .install_paths = install_paths,
    .launch = protocol::ids::Harness::codex,
    .listed = true,
    .icon_light = icon,
    .icon_dark = icon,
    .subscription_url = "https://chatgpt.com/codex/settings/usage",
    .credential_source = std::nullopt,
    .home = {".codex", std::pair{"CODEX_HOME", ""}},
    .mcp = setup::McpConfig{{".codex", std::pair{"CODEX_HOME", ""}},
                            {".codex/config.toml", std::pair{"CODEX_HOME", "config.toml"}},
                            setup::McpFormat::codex_toml},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .usage = &usage::account_usage,
    .account_methods = {},
    .single_reason = "Codex signs in only from its own auth.json.",
    .logout_command = "codex logout",
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need npm, Homebrew, or curl",
    .min_versions = {},
    .detect_snippet = detect,
};

std::span<const HarnessDef* const> agent_rows() {
  static constexpr const HarnessDef* rows[] = {&DEF};
  return rows;
}

}  // namespace qz::adapters::agents::codex
