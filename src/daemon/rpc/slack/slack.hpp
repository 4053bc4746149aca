#pragma once
// The Slack methods: `slack.set`, `slack.clear`, `slack.status` and `slack.test`. The settings, their file
// and the test DM are the Slack module's; these read params and map its outcomes. No answer carries the
// bot token.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/account_push_slack.hpp"

namespace qz::rpc::slack {

namespace pp = protocol::params;
using SlackPtr = std::shared_ptr<::qz::slack::Slack>;

// The settings file is read and written on the blocking pool.
// Without Slack (a daemon built without its areas) every method answers as an unknown one.

// The status of the new settings; -32602 for a refused token or user id, -32000 when saving fails.
rt::awaitable<Outcome> set(SlackPtr slack, pp::SlackSetParams p);
// The status of no settings; -32000 when the file cannot be removed.
rt::awaitable<Outcome> clear(SlackPtr slack, NoParams);
rt::awaitable<Outcome> status(SlackPtr slack, NoParams);
// {ok} or {ok: false, error}: a failed test is a result, never an error.
rt::awaitable<Outcome> test(SlackPtr slack, NoParams);

}  // namespace qz::rpc::slack
