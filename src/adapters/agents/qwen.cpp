/*
 * Describes one agent harness as constant data: how it is launched, where it is installed and
 * where its settings and skills lie. DEF is the entry other code reaches, and it points to the
 * registry entry and the skills function kept beside it.
 */
#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::qwen {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/qwen"};
constexpr std::string_view launch[] = {"qwen", "--acp"};
// DEF keeps this object's address, which stays valid because namespace-scope constants live as
// long as the program.
constexpr RegistryEntry registry{
    .id = "qwen-code",
    .display_name = "Qwen Code",
    .launch = launch,
    .homepage = "https://github.com/QwenLM/qwen-code",
    .description = "Alibaba's Qwen Code coding agent, served over ACP.",
    .notes = "Needs Qwen Code 0.6.1+ (first with stable `--acp`) and an OpenAI-compatible endpoint configured with all three of OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL (environment or ~/.qwen/.env — the gateway's key paste writes the key there; add the other two by hand), or a provider set up in the CLI. Qwen OAuth's free tier ended 2026-04-15. Verified 2026-09-14 (0.23.4): the key alone leaves session/new failing with -32000.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

// constinit demands compile-time initialisation, so other static initialisers can read this entry
// whatever order they run in. The id is written both here and in `registry`, and lookups by id
// compare this one.
constinit const HarnessDef DEF{
    .id = "qwen-code",
    .display_name = "Qwen Code",
    .program = "qwen",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icons::qwen,
    .icon_dark = icons::qwen,
    .subscription_url = "https://chat.qwen.ai",
    .credential_source = std::nullopt,
    .home = {".qwen", std::pair{"QWEN_HOME", ""}},
    .mcp = setup::McpConfig{{".qwen", std::pair{"QWEN_HOME", ""}}, {".qwen/settings.json", std::pair{"QWEN_HOME", "settings.json"}}, setup::McpFormat::qwen_json},
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::qwen
