#pragma once
// The usage methods: `usage.summary` (the token and cost samples recorded in a time range, totalled or
// grouped), `usage.settings` and `usage.set_settings` (the two usage-limit settings). Database work runs on
// the blocking pool.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/machine_tools.hpp"

namespace qz::rpc::usage {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

rt::awaitable<Outcome> summary(EnginePtr e, pp::UsageSummaryParams p);
// {continue_at_reset, switch_accounts_on_limit} as in effect.
rt::awaitable<Outcome> settings(EnginePtr e, NoParams);
// Saves both (an absent switch keeps the one in effect) and answers them as read back.
rt::awaitable<Outcome> set_settings(EnginePtr e, pp::UsageSetSettingsParams p);

}  // namespace qz::rpc::usage
