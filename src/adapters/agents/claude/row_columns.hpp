#pragma once
// Columns shared by the two Claude Code rows (native and ACP): one credential, one set of accounts, one
// icon.

#include <string_view>

#include "adapters/agents/icons.hpp"
#include "adapters/agents/install_texts.hpp"

namespace qz::adapters::agents::claude::columns {

inline constexpr adapters::setup::HarnessAuthMethod auth_methods[] = {
    {.id = "claude_oauth_token",
     .label = "Claude Code OAuth token",
     .hint = "Run `claude setup-token` on any machine with a browser (it needs a Pro/Max subscription) and paste the "
             "resulting sk-ant-oat01-… token here. The gateway holds it and injects it into the sessions it spawns on "
             "this host — shared by native Claude Code and Claude Code (ACP).",
     .secret_label = "OAuth token (sk-ant-oat01-…)",
     .command = std::nullopt,
     .login = false,
     .store = adapters::setup::store::Env{"CLAUDE_CODE_OAUTH_TOKEN", {}}},
    {.id = "anthropic_api_key",
     .label = "Anthropic API key (Console)",
     .hint = "An API key outranks a subscription login in Claude Code's credential precedence — sessions on this host "
             "will bill the Console account. Native Claude Code and Claude Code (ACP) share it.",
     .secret_label = "Anthropic API key",
     .command = std::nullopt,
     .login = false,
     .store = adapters::setup::store::Env{"ANTHROPIC_API_KEY", {}}},
};

inline constexpr std::string_view account_methods[] = {"claude_oauth_token", "anthropic_api_key"};
inline constexpr std::string_view limit_free_methods[] = {"anthropic_api_key"};
inline constexpr std::string_view icon = QZ_ICON("#d97757", "C");

}  // namespace qz::adapters::agents::claude::columns

// The detection fragment of a Claude Code row; `note` follows the found-credential details. The keychain is
// asked only where the `security` program exists.
#define QZ_CLAUDE_DETECT(id, note, none)                                                                       \
  "CF=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/.credentials.json\"\n"                                             \
  "if [ -n \"${ANTHROPIC_API_KEY:-}\" ]; then A=yes; D=\"ANTHROPIC_API_KEY is set in the environment\"\n"      \
  "elif [ -n \"${CLAUDE_CODE_OAUTH_TOKEN:-}\" ]; then A=yes; D=\"CLAUDE_CODE_OAUTH_TOKEN is set in the "       \
  "environment\"\n"                                                                                            \
  "elif [ -f \"$CF\" ]; then A=yes; D=\"found $CF" note "\"\n"                                                 \
  "elif command -v security >/dev/null 2>&1 && security find-generic-password -s \"Claude Code-credentials\" " \
  ">/dev/null 2>&1; then\n"                                                                                    \
  "  A=yes; D=\"found macOS keychain item 'Claude Code-credentials'" note "\"\n"                               \
  "else A=no; D=\"" none "\"\n"                                                                                \
  "fi\n" QZ_EMIT(id)
