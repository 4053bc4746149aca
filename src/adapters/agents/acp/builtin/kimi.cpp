#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::kimi {

namespace {
constexpr std::string_view install_paths[] = {".kimi-code/bin/kimi"};
constexpr std::string_view launch[] = {"kimi", "acp"};
constexpr RegistryEntry registry{
    .id = "kimi-cli",
    .display_name = "Kimi CLI",
    .launch = launch,
    .homepage = "https://github.com/MoonshotAI/kimi-code",
    .description = "Moonshot AI's Kimi coding agent, served over ACP.",
    .notes = "Requires Kimi Code CLI 0.9.0+ (first with `kimi acp`) installed and signed in via `kimi login` "
             "(device-code flow — the only auth method its ACP `initialize` advertises, and a terminal one, so the "
             "gateway never calls it). Kimi reads no credential environment variables. Verified 2026-09-14 (0.14.3): "
             "unauthenticated, session/new fails with -32000 \"Authentication required\".",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT("https://code.kimi.com/kimi-code/install.sh", "bash"),
     "[ -f \"$HOME/.kimi-code/bin/kimi\" ] && [ ! -L \"$HOME/.kimi-code/bin/kimi\" ]",
     "rm -f ~/.kimi-code/bin/kimi ~/.kimi-code/bin/kimi.bak"},
    QZ_NPM_INSTALLER("@moonshot-ai/kimi-code", "kimi"),
};
constexpr setup::MinVersion min_versions[] = {
    {"kimi, version ", "0.63",
     "the legacy Python kimi-cli, which Moonshot is winding down in favour of Kimi Code CLI (the product "
     "harness.install installs)"},
    {"", "0.9.0", std::nullopt},
};
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "device_login",
     .label = "Sign in to Kimi (device code)",
     .hint = "Prints a device URL and one-time code in the log below; the job polls until approved. Kimi reads no "
             "credential environment variables, so there is no paste alternative.",
     .secret_label = std::nullopt,
     .command = "kimi login",
     .login = true,
     .store = setup::store::None{}},
};
// Looks at $HOME/.kimi-code whatever KIMI_CODE_HOME says.
constexpr std::string_view detect =
    R"SH(if [ -f "$HOME/.kimi-code/credentials/kimi-code.json" ]; then A=yes; D="found $HOME/.kimi-code/credentials/kimi-code.json (kimi device login)"
elif [ -f "$HOME/.kimi-code/config.toml" ] && grep -q api_key "$HOME/.kimi-code/config.toml" 2>/dev/null; then A=yes; D="found an api_key line in $HOME/.kimi-code/config.toml"
else A=no; D="no ~/.kimi-code credentials (kimi reads no credential environment variables)"
fi
)SH" QZ_EMIT("kimi-cli");

constexpr std::string_view light_icon = QZ_ICON("#000000", "K");
constexpr std::string_view dark_icon = QZ_ICON("#ffffff", "K");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".kimi-code/skills", std::pair{"KIMI_CODE_HOME", "skills"}};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

}  // namespace

constinit const HarnessDef DEF{
    .id = "kimi-cli",
    .display_name = "Kimi Code CLI",
    .program = "kimi",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = light_icon,
    .icon_dark = dark_icon,
    .subscription_url = "https://www.kimi.com/code",
    .credential_source = std::nullopt,
    .home = {".kimi-code", std::pair{"KIMI_CODE_HOME", ""}},
    .mcp = std::nullopt,
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .account_methods = {},
    .single_reason = "Keeps its one credential in its own files.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl or npm",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::kimi
