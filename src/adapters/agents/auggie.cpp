#include "adapters/agents/def.hpp"

namespace qz::adapters::agents::auggie {

namespace {
constexpr std::span<const std::string_view> install_paths{};
constexpr std::string_view launch[] = {"auggie", "--acp"};
constexpr RegistryEntry registry{
    .id = "auggie",
    .display_name = "Auggie (Augment Code)",
    .launch = launch,
    .homepage = "https://docs.augmentcode.com/cli/acp/agent",
    .description = "Augment Code's Auggie CLI agent (context-engine backed), served over ACP.",
    .notes = "Install with `npm install -g @augmentcode/auggie` (0.8.0+, where `--acp` became generally available). Needs an Augment login made outside ACP: ~/.augment/session.json (`auggie login`, or paste `auggie token print` output into the gateway) or AUGMENT_SESSION_AUTH. Verified 2026-09-14 (0.36.0): authMethods is empty and session/new fails cleanly without a login.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
}  // namespace

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

constinit const HarnessDef DEF{
    .id = "auggie",
    .display_name = "Auggie (Augment Code)",
    .program = "auggie",
    .install_paths = install_paths,
    .launch = &registry,
    .listed = true,
    .icon_light = std::nullopt,
    .icon_dark = std::nullopt,
    .subscription_url = "https://app.augmentcode.com/account/subscription",
    .credential_source = std::nullopt,
    .home = {".augment", std::nullopt},
    .mcp = std::nullopt,
    .skills_dir = {".agents/skills", std::nullopt},
    .own_skills = &own_skills,
};

}  // namespace qz::adapters::agents::auggie
