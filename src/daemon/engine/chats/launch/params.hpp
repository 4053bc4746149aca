#pragma once
// Making a new chat: its parameters.

#include <optional>
#include <string>

#include "daemon/engine/worktrees/worktrees.hpp"
#include "protocol/issues.hpp"
#include "protocol/session.hpp"

namespace qz::engine {

struct CreateSessionParams {
  std::string workspace_path;  // a leading "~" is allowed
  std::string harness;         // codex, opencode, claude (= claude_code), claude_code, acp
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> title;
  std::optional<WorktreeRequest> worktree;
  std::optional<std::string> approval_mode;
  std::optional<std::string> agent_id;
  std::optional<protocol::issues::IssueLink> issue;
  std::optional<protocol::session::ParentRef> parent;
  std::optional<std::string> account;
  // Only in the daemon's own form, "s-" and a lower-case hyphenated UUID, and only when no chat (loaded or
  // stored, archived included) has it.
  std::optional<std::string> session_id;
};

}  // namespace qz::engine
