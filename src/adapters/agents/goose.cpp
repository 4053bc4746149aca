#include "adapters/agents/def.hpp"
#include "adapters/agents/icons.hpp"

namespace qz::adapters::agents::goose {

namespace {
constexpr std::string_view install_paths[] = {".local/bin/goose"};
constexpr std::string_view launch[] = {"goose", "acp"};
constexpr RegistryEntry registry{
    .id = "goose",
    .display_name = "Goose",
    .launch = launch,
    .homepage = "https://github.com/aaif-goose/goose",
    .description = "The Goose open-source AI agent, served over ACP.",
    .notes = "Requires Goose 1.8.0+ (first with `goose acp`) with a provider AND model configured: `goose configure` on the host, or GOOSE_PROVIDER + GOOSE_MODEL + the provider's API key in the environment (the gateway's paste methods inject all three). Verified 2026-09-14 (1.50.0): missing GOOSE_PROVIDER or GOOSE_MODEL fails session/new with -32603, not auth_required.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

constinit const HarnessDef DEF{
    .id = "goose",
    .display_name = "Goose",
    .program = "goose",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = icons::goose_light,
    .icon_dark = icons::goose_dark,
    .subscription_url = std::nullopt,
    .credential_source = std::nullopt,
    .home = {".config/goose", std::pair{"XDG_CONFIG_HOME", "goose"}},
    .mcp = std::nullopt,
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::goose
