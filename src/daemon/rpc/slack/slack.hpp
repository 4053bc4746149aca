#pragma once
// The Slack methods: `slack.set`, `slack.clear`, `slack.status` and `slack.test`. The settings, their file
// and the test DM are the Slack module's; these read params and map its outcomes. No answer carries the
// bot token.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/account_push_slack.hpp"

namespace qz::rpc::slack {

namespace pp = protocol::params;

// The status of the new settings; -32602 for a refused token or user id, -32000 when saving fails.
Outcome set(const RequestCtx& ctx, pp::SlackSetParams p);
// The status of no settings; -32000 when the file cannot be removed.
Outcome clear(const RequestCtx& ctx, NoParams);
Outcome status(const RequestCtx& ctx, NoParams);
// {ok} or {ok: false, error}: a failed test is a result, never an error.
rt::awaitable<Outcome> test(RequestCtx ctx, NoParams);

}  // namespace qz::rpc::slack
