#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::goose {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/goose"};
constexpr std::string_view launch[] = {"goose", "acp"};
constexpr RegistryEntry registry{
    .id = "goose",
    .display_name = "Goose",
    .launch = launch,
    .homepage = "https://github.com/aaif-goose/goose",
    .description = "The Goose open-source AI agent, served over ACP.",
    .notes = "Requires Goose 1.8.0+ (first with `goose acp`) with a provider AND model configured: `goose configure` "
             "on the host, or GOOSE_PROVIDER + GOOSE_MODEL + the provider's API key in the environment (the gateway's "
             "paste methods inject all three). Verified 2026-09-14 (1.50.0): missing GOOSE_PROVIDER or GOOSE_MODEL "
             "fails session/new with -32603, not auth_required.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    {"curl",
     QZ_CURL_SCRIPT("https://github.com/aaif-goose/goose/releases/download/stable/download_cli.sh",
                    "CONFIGURE=false bash"),
     "[ -f \"$HOME/.local/bin/goose\" ] && [ ! -L \"$HOME/.local/bin/goose\" ]", "rm -f ~/.local/bin/goose"},
    QZ_BREW_FORMULA("block-goose-cli"),
};
constexpr setup::MinVersion min_versions[] = {{"", "1.8.0", std::nullopt}};
constexpr setup::store::EnvExtra anthropic_extra[] = {{"GOOSE_PROVIDER", "anthropic"},
                                                      {"GOOSE_MODEL", "claude-sonnet-4-5"}};
constexpr setup::store::EnvExtra openai_extra[] = {{"GOOSE_PROVIDER", "openai"}, {"GOOSE_MODEL", "gpt-4o"}};
#define QZ_GOOSE_HINT(provider, model)                                                                         \
  "Goose ignores keys placed in config.yaml; environment variables are its documented headless path. The "     \
  "gateway holds the key plus GOOSE_PROVIDER=" provider " and GOOSE_MODEL=" model " (goose's own default for " \
  "the provider; a session can switch models) and injects them into sessions it spawns on this host — "      \
  "overriding a provider/model chosen in config.yaml."
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "anthropic_api_key",
     .label = "Anthropic API key",
     .hint = QZ_GOOSE_HINT("anthropic", "claude-sonnet-4-5"),
     .secret_label = "Anthropic API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::Env{"ANTHROPIC_API_KEY", anthropic_extra}},
    {.id = "openai_api_key",
     .label = "OpenAI API key",
     .hint = QZ_GOOSE_HINT("openai", "gpt-4o"),
     .secret_label = "OpenAI API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::Env{"OPENAI_API_KEY", openai_extra}},
};
#undef QZ_GOOSE_HINT
constexpr std::string_view detect =
    R"SH(if [ -f "${XDG_CONFIG_HOME:-$HOME/.config}/goose/config.yaml" ]; then A=yes; D="found ${XDG_CONFIG_HOME:-$HOME/.config}/goose/config.yaml (provider configured via goose)"
elif [ -n "${GOOSE_PROVIDER:-}" ] && [ -n "${GOOSE_MODEL:-}" ] && { [ -n "${ANTHROPIC_API_KEY:-}" ] || [ -n "${OPENAI_API_KEY:-}" ]; }; then
  A=yes; D="GOOSE_PROVIDER, GOOSE_MODEL, and a provider API key are set in the environment"
else A=no; D="no goose config.yaml, and GOOSE_PROVIDER + GOOSE_MODEL + a provider API key are not all set"
fi
)SH" QZ_EMIT("goose");

constexpr std::string_view light_icon = QZ_ICON("#000000", "G");
constexpr std::string_view dark_icon = QZ_ICON("#ffffff", "G");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

}  // namespace

constinit const HarnessDef DEF{
    .id = "goose",
    .display_name = "Goose",
    .program = "goose",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = light_icon,
    .icon_dark = dark_icon,
    .subscription_url = std::nullopt,
    .credential_source = std::nullopt,
    .home = {".config/goose", std::pair{"XDG_CONFIG_HOME", "goose"}},
    .mcp = std::nullopt,
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .account_methods = {},
    .single_reason = "Whether a held key outranks this agent's own sign-in is unverified.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl or Homebrew",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::goose
