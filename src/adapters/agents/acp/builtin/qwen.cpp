/*
 * Gathers what the gateway needs to know about one agent into a single constant row, DEF. The
 * file-local constants supply its parts: the launch entry, the installers, the place where a
 * pasted key is stored, and a shell fragment that works out whether the agent is authenticated.
 * DEF points at the launch entry and rows.cpp points at DEF, so both need static storage. The
 * agent's id is repeated in the launch entry, in the shell fragment and in DEF, and the three have
 * to stay equal.
 */
#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::qwen {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/qwen"};
// Authentication joins an entry's words with single spaces and compares the result, here `qwen
// --acp`, with the session's whole agent command.
constexpr std::string_view launch[] = {"qwen", "--acp"};
// With auth_plan_methods empty, an agent that asks for authentication is refused with an
// explanation instead of being authenticated automatically.
constexpr RegistryEntry registry{
    .id = "qwen-code",
    .display_name = "Qwen Code",
    .launch = launch,
    .homepage = "https://github.com/QwenLM/qwen-code",
    .description = "Alibaba's Qwen Code coding agent, served over ACP.",
    .notes =
        "Needs Qwen Code 0.6.1+ (first with stable `--acp`) and an OpenAI-compatible endpoint configured with all "
        "three of OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL (environment or ~/.qwen/.env — the gateway's key "
        "paste writes the key there; add the other two by hand), or a provider set up in the CLI. Qwen OAuth's free "
        "tier ended 2026-04-15. Verified 2026-09-14 (0.23.4): the key alone leaves session/new failing with -32000.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
// A macro, because only literals can be joined with the script names at compile time. It is
// undefined again after the table.
#define QZ_QWEN_ASSETS "https://qwen-code-assets.oss-cn-hangzhou.aliyuncs.com/installation/"
// The curl entry's check needs both curl on PATH and a manifest under ~/.local/lib/qwen-code that
// names the package, so a `qwen` binary on PATH alone does not satisfy it.
constexpr setup::Installer installers[] = {
    {"curl", QZ_CURL_SCRIPT(QZ_QWEN_ASSETS "install-qwen-standalone.sh", "bash"),
     "command -v curl >/dev/null 2>&1 && grep -q '\"@qwen-code/qwen-code\"' "
     "\"$HOME/.local/lib/qwen-code/manifest.json\"",
     QZ_CURL_SCRIPT(QZ_QWEN_ASSETS "uninstall-qwen-standalone.sh", "bash")},
    QZ_NPM_INSTALLER_AS("@qwen-code/qwen-code@latest", "@qwen-code/qwen-code", "qwen"),
    QZ_BREW_FORMULA("qwen-code"),
};
#undef QZ_QWEN_ASSETS
constexpr setup::MinVersion min_versions[] = {{"", "0.6.1", std::nullopt}};
// The file and variable in `store` are the ones the detect fragment reads, so change them
// together. With the key pasted and nothing else set, detect answers A=no and lists
// OPENAI_BASE_URL and OPENAI_MODEL as still needed.
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "openai_api_key",
     .label = "OpenAI-compatible API key",
     .hint =
         "Written to ~/.qwen/.env, which Qwen Code loads for every workspace. Qwen Code only authenticates once "
         "OPENAI_BASE_URL and OPENAI_MODEL are set as well — add them to that file by hand (e.g. "
         "OPENAI_BASE_URL=https://dashscope-intl.aliyuncs.com/compatible-mode/v1 and OPENAI_MODEL=qwen3-coder-plus). "
         "Qwen's OAuth free tier was discontinued on 2026-04-15, so no sign-in flow is offered.",
     .secret_label = "API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::Dotenv{".qwen/.env", "OPENAI_API_KEY"}},
};
// Looks at $HOME/.qwen whatever QWEN_HOME says. A name is present when set in the environment or given a
// value in ~/.qwen/.env; the names passed to qz_qwen_has are constants of this fragment.
constexpr std::string_view detect = R"SH(QE="$HOME/.qwen/.env"
qz_qwen_has() {
  eval "[ -n \"\${$1:-}\" ]" && return 0
  [ -f "$QE" ] && grep -Eq "^(export )?$1=" "$QE" 2>/dev/null
}
M=""
qz_qwen_has OPENAI_BASE_URL || M="$M OPENAI_BASE_URL"
qz_qwen_has OPENAI_MODEL || qz_qwen_has QWEN_MODEL || M="$M OPENAI_MODEL"
if qz_qwen_has OPENAI_API_KEY && [ -z "$M" ]; then A=yes; D="OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL are set (environment or ~/.qwen/.env)"
elif qz_qwen_has OPENAI_API_KEY; then A=no; D="OPENAI_API_KEY is set, but Qwen Code only authenticates once these are set too (e.g. in ~/.qwen/.env):$M"
elif [ -f "$HOME/.qwen/settings.json" ]; then A=unknown; D="$HOME/.qwen/settings.json exists (a provider may be configured there, but no OPENAI_API_KEY was found)"
else A=no; D="no OPENAI_API_KEY in the environment or ~/.qwen/.env"
fi
)SH" QZ_EMIT("qwen-code");

constexpr std::string_view icon = QZ_ICON("#615ced", "Q");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

}  // namespace

// The extern declaration in rows.hpp gives this const object external linkage; without that
// include it would be local to this file and rows.cpp would not link. constinit makes the build
// fail if a field ever needs run-time initialisation.
constinit const HarnessDef DEF{
    .id = "qwen-code",
    .display_name = "Qwen Code",
    .program = "qwen",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icon,
    .icon_dark = icon,
    .subscription_url = "https://chat.qwen.ai",
    .credential_source = std::nullopt,
    .home = {".qwen", std::pair{"QWEN_HOME", ""}},
    .mcp = setup::McpConfig{{".qwen", std::pair{"QWEN_HOME", ""}},
                            {".qwen/settings.json", std::pair{"QWEN_HOME", "settings.json"}},
                            setup::McpFormat::qwen_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .account_methods = {},
    .single_reason = "Keeps its one credential in its own files.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl, npm, or Homebrew",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::qwen
