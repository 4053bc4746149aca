#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::acp::builtin::cursor {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/cursor-agent"};
constexpr std::string_view launch[] = {"cursor-agent", "acp"};
constexpr RegistryEntry registry{
    .id = "cursor-agent",
    .display_name = "Cursor",
    .launch = launch,
    .homepage = "https://cursor.com/docs/cli/acp",
    .description = "Cursor's coding agent CLI, served over ACP.",
    .notes = "Requires a cursor-agent build from 2025.11.06 or later (the oldest build proven to carry the `acp` "
             "subcommand; 2025.10.28 and earlier lack it — run `cursor-agent update`; it is hidden from `--help` but "
             "works) plus CURSOR_API_KEY (held by the gateway) or `cursor-agent login`. The gateway never calls ACP "
             "authenticate(cursor_login): without a stored login it opens a browser and blocks.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    {"curl", QZ_FETCH_AND_RUN("curl https://cursor.com/install -fsS " QZ_HTTPS_ONLY, "bash"),
     "readlink \"$HOME/.local/bin/cursor-agent\" | grep -q \"/.local/share/cursor-agent/versions/\"",
     "case \"$(readlink ~/.local/bin/agent)\" in */.local/share/cursor-agent/*) rm -f ~/.local/bin/agent ;; esac; "
     "rm -f ~/.local/bin/cursor-agent && rm -rf ~/.local/share/cursor-agent"},
};
constexpr setup::MinVersion min_versions[] = {{"", "2025.11.06", std::nullopt}};
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "cursor_api_key",
     .label = "Cursor API key",
     .hint = "The gateway holds it and injects it into sessions it spawns on this host.",
     .secret_label = "Cursor API key",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::Env{"CURSOR_API_KEY", {}}},
    {.id = "browser_login",
     .label = "Sign in to Cursor (browser on another device)",
     .hint = "Prints a login URL in the log below — open it on any device and the job polls until the login completes.",
     .secret_label = std::nullopt,
     .command = "NO_OPEN_BROWSER=1 cursor-agent login",
     .login = true,
     .store = setup::store::None{}},
};
constexpr std::string_view detect =
    R"SH(if [ -n "${CURSOR_API_KEY:-}" ]; then A=yes; D="CURSOR_API_KEY is set in the environment"
else A=unknown; D="Cursor stores login tokens opaquely; run 'cursor-agent status' on the host to check"
fi
)SH" QZ_EMIT("cursor-agent");

constexpr std::string_view light_icon = QZ_ICON("#000000", "Cu");
constexpr std::string_view dark_icon = QZ_ICON("#ffffff", "Cu");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  constexpr setup::HomePath dir{".cursor/skills", std::nullopt};
  return {{dir.resolve(home), setup::OwnSkills::From::folder, {}}};
}

}  // namespace

constinit const HarnessDef DEF{
    .id = "cursor-agent",
    .display_name = "Cursor CLI",
    .program = "cursor-agent",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = light_icon,
    .icon_dark = dark_icon,
    .subscription_url = "https://cursor.com/dashboard",
    .credential_source = std::nullopt,
    .home = {".cursor", std::nullopt},
    .mcp =
        setup::McpConfig{{".cursor", std::nullopt}, {".cursor/mcp.json", std::nullopt}, setup::McpFormat::cursor_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
    .account_methods = {},
    .single_reason = "Whether a held key outranks this agent's own sign-in is unverified.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need curl (Cursor's only official install channel)",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::cursor
