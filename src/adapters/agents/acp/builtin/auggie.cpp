#include "adapters/agents/acp/builtin/auggie.hpp"

#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/install_texts.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::builtin::auggie {

namespace {
constexpr std::span<const std::string_view> install_paths{};
constexpr std::string_view launch[] = {"auggie", "--acp"};
constexpr RegistryEntry registry{
    .id = "auggie",
    .display_name = "Auggie (Augment Code)",
    .launch = launch,
    .homepage = "https://docs.augmentcode.com/cli/acp/agent",
    .description = "Augment Code's Auggie CLI agent (context-engine backed), served over ACP.",
    .notes = "Install with `npm install -g @augmentcode/auggie` (0.8.0+, where `--acp` became generally available). "
             "Needs an Augment login made outside ACP: ~/.augment/session.json (`auggie login`, or paste `auggie token "
             "print` output into the gateway) or AUGMENT_SESSION_AUTH. Verified 2026-09-14 (0.36.0): authMethods is "
             "empty and session/new fails cleanly without a login.",
    .auth_plan_methods = {},
    .auth_plan_text = std::nullopt,
};
constexpr setup::Installer installers[] = {
    QZ_NPM_INSTALLER("@augmentcode/auggie", "auggie"),
};
constexpr setup::MinVersion min_versions[] = {{"", "0.8.0", std::nullopt}};
constexpr setup::HarnessAuthMethod auth_methods[] = {
    {.id = "session_json",
     .label = "Session JSON from `auggie token print`",
     .hint = "Run `auggie token print` on any machine that is already logged in and paste its JSON output here; it is "
             "validated and written to ~/.augment/session.json on this host.",
     .secret_label = "Session JSON",
     .command = std::nullopt,
     .login = false,
     .store = setup::store::File{".augment/session.json", &render_session}},
};
constexpr std::string_view detect =
    R"SH(if [ -n "${AUGMENT_SESSION_AUTH:-}" ]; then A=yes; D="AUGMENT_SESSION_AUTH is set in the environment"
elif [ -f "$HOME/.augment/session.json" ]; then A=yes; D="found $HOME/.augment/session.json"
else A=no; D="no AUGMENT_SESSION_AUTH, and no ~/.augment/session.json"
fi
)SH" QZ_EMIT("auggie");

std::vector<setup::OwnSkills> own_skills(const std::filesystem::path& home) { return setup::no_own_skills(home); }

}  // namespace

Result<std::string> render_session(std::string_view pasted) {
  static constexpr std::string_view not_session = "not an auggie session (expected the JSON from `auggie token print`)";
  if (pasted.starts_with("SESSION=")) pasted.remove_prefix(8);
  auto parsed = json::parse(text::trim(pasted));
  if (!parsed) return Error(ErrorKind::invalid_params, std::string(not_session));
  const json::Value& v = *parsed;
  auto is = [&](const char* key, auto check) {
    auto it = v.find(key);
    return it != v.end() && check(*it);
  };
  if (!v.is_object() || !is("accessToken", [](const json::Value& m) { return m.is_string(); }) ||
      !is("tenantURL", [](const json::Value& m) { return m.is_string(); }) ||
      !is("scopes", [](const json::Value& m) { return m.is_array(); }))
    return Error(ErrorKind::invalid_params, std::string(not_session));
  try {
    std::string out = json::dump(v, json::Layout::pretty);
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return Error(ErrorKind::other, std::string("could not serialize the session: ") + e.what());
  }
}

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
    .account_methods = {},
    .single_reason = "Keeps its one credential in its own files.",
    .logout_command = std::nullopt,
    .auth_methods = auth_methods,
    .installers = installers,
    .no_installer_message = "no supported installer found: need npm (Augment's only official install channel)",
    .min_versions = min_versions,
    .detect_snippet = detect,
};

}  // namespace qz::adapters::agents::acp::builtin::auggie
