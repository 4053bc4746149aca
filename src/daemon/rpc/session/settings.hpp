#pragma once
// The session methods that change one thing about a chat: its settings (title, model, effort, goal, issue,
// hidden, pinned, last seen, account, continuing after a limit), its approval mode with the backlog it
// answers, and archiving or deleting it. Each answers an empty object on success.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

// Refused blank ("a title can't be blank"); logged as the chat's title event.
rt::awaitable<Outcome> set_title(EnginePtr e, pp::SessionSetTitleParams p);
// Only a running harness is asked; none is started for them.
rt::awaitable<Outcome> set_model(EnginePtr e, pp::SessionSetModelParams p);
rt::awaitable<Outcome> set_effort(EnginePtr e, pp::SessionSetEffortParams p);
// The harness is brought live and the user's "/goal" line logged before the adapter is asked.
rt::awaitable<Outcome> set_goal(EnginePtr e, pp::SessionSetGoalParams p);
rt::awaitable<Outcome> clear_goal(EnginePtr e, pp::SessionClearGoalParams p);
rt::awaitable<Outcome> set_issue(EnginePtr e, pp::SessionSetIssueParams p);
// Hiding a chat gives its worktrees back in the background.
rt::awaitable<Outcome> set_hidden(EnginePtr e, pp::SessionSetHiddenParams p);
rt::awaitable<Outcome> set_pinned(EnginePtr e, pp::SessionSetPinnedParams p);
rt::awaitable<Outcome> set_last_seen(EnginePtr e, pp::SessionSetLastSeenParams p);
rt::awaitable<Outcome> switch_account(EnginePtr e, pp::SessionSwitchAccountParams p);
rt::awaitable<Outcome> set_limit_continue(EnginePtr e, pp::SessionSetLimitContinueParams p);
rt::awaitable<Outcome> archive(EnginePtr e, pp::SessionArchiveParams p);
rt::awaitable<Outcome> remove(EnginePtr e, pp::SessionDeleteParams p);

// `session.set_approval_mode`: stores the mode before the chat runs by it; switching to "auto" then answers
// the chat's waiting command, file-write and tool approvals with allow-once.
rt::awaitable<Outcome> set_approval_mode(EnginePtr e, pp::SessionSetApprovalModeParams p);

}  // namespace qz::rpc::session
