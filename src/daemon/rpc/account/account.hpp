#pragma once
// The `account.*` methods: the machine's link to the user's Quillory account.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/account_push_slack.hpp"

namespace qz::rpc::account {

Outcome status(const RequestCtx& ctx, NoParams);
rt::awaitable<Outcome> link_start(RequestCtx ctx, protocol::params::AccountLinkStartParams p);
Outcome link_cancel(const RequestCtx& ctx, NoParams);
rt::awaitable<Outcome> unlink(RequestCtx ctx, NoParams);

}  // namespace qz::rpc::account
