#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::copilot {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/copilot"};
constexpr std::string_view launch[] = {"copilot", "--acp"};
constexpr RegistryEntry registry{
    .id = "github-copilot",
    .display_name = "GitHub Copilot CLI",
    .launch = launch,
    .homepage = "https://github.com/github/copilot-cli",
    .description = "GitHub's Copilot coding agent CLI, served over ACP.",
    .notes =
        "Needs Copilot CLI 0.0.397+ (first with `--acp`) and a GitHub account with Copilot access: a fine-grained PAT "
        "with the Copilot Requests permission as COPILOT_GITHUB_TOKEN (held by the gateway), or `copilot login`. "
        "Verified 2026-09-14 (1.0.83): with no credentials session/new fails with -32000; with stale ones it succeeds "
        "and the auth error arrives as the first turn's agent-message text (ending in turn_completed).",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT("https://gh.io/copilot-install", "bash"),
     "[ -f \"$HOME/.local/bin/copilot\" ] && [ ! -L \"$HOME/.local/bin/copilot\" ]", "rm -f ~/.local/bin/copilot"},
    QZ_NPM_INSTALLER("@github/copilot", "copilot"),
    QZ_BREW_CASK("copilot-cli"),
};
constexpr setup::MinVersion min_versions[] = {{"", "0.0.397", std::nullopt}};
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "github_token",
     .label = "GitHub token",
     .hint = "A fine-grained personal access token with the 'Copilot Requests' permission; classic ghp_ tokens are "
             "rejected. The gateway holds it and injects it into sessions it spawns on this host.",
     .secret_label = "Fine-grained PAT",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::Env{"COPILOT_GITHUB_TOKEN", {}}},
    {.id = "device_code",
     .label = "Sign in to GitHub (device code)",
     .hint = "Prints a one-time code in the log below to enter at GitHub's device-login page. Caveat: on Linux hosts "
             "without a keychain the tool asks a y/N question it cannot answer headlessly and fails honestly — use the "
             "token paste there instead.",
     .secret_label = std::nullopt,
     .command = "copilot login --device-code",
     .login = true,
     .store = setup::store::None{}},
};
// Looks at $HOME/.copilot whatever COPILOT_HOME says.
constexpr std::string_view detect =
    R"SH(if [ -n "${COPILOT_GITHUB_TOKEN:-}" ]; then A=yes; D="COPILOT_GITHUB_TOKEN is set in the environment"
elif [ -n "${GH_TOKEN:-}" ]; then A=yes; D="GH_TOKEN is set in the environment"
elif [ -n "${GITHUB_TOKEN:-}" ]; then A=yes; D="GITHUB_TOKEN is set in the environment"
elif [ -e "$HOME/.copilot" ] || [ -L "$HOME/.copilot" ]; then A=unknown; D="$HOME/.copilot exists; a login token may be in the OS keychain (not probeable)"
else A=no; D="no COPILOT_GITHUB_TOKEN / GH_TOKEN / GITHUB_TOKEN, and no ~/.copilot state"
fi
)SH" QZ_EMIT("github-copilot");

constexpr std::string_view light_icon = QZ_ICON("#000000", "GH");
constexpr std::string_view dark_icon = QZ_ICON("#ffffff", "GH");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".copilot/skills", std::pair{"COPILOT_HOME", "skills"}};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

}  // namespace

constinit const HarnessDef DEF{
    .id = "github-copilot",
    .display_name = "GitHub Copilot CLI",
    .program = "copilot",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = light_icon,
    .icon_dark = dark_icon,
    .subscription_url = "https://github.com/settings/copilot/features",
    .credential_source = std::nullopt,
    .home = {".copilot", std::pair{"COPILOT_HOME", ""}},
    .mcp = setup::McpConfig{{".copilot", std::pair{"COPILOT_HOME", ""}},
                            {".copilot/mcp-config.json", std::pair{"COPILOT_HOME", "mcp-config.json"}},
                            setup::McpFormat::copilot_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .account_methods = {},
    .single_reason = "Whether a held key outranks this agent's own sign-in is unverified.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl, npm, or Homebrew",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::copilot
