#pragma once
// The account operations the `account.*` methods run, on the process's account object. Each fails with
// "account linking isn't available in this process" outside `qz serve`; every other problem of unlinking
// is reported inside the status it answers.

#include <optional>
#include <string>

#include "protocol/account.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::account {

inline constexpr std::string_view kNoAccount = "account linking isn't available in this process";

Result<protocol::account::AccountStatus> status_now();
// Stops a link in progress, if any; the status after it.
Result<protocol::account::AccountStatus> cancel_link();
// Unlinks here and at the site; a problem becomes the status's last error.
rt::awaitable<Result<protocol::account::AccountStatus>> unlink_here();
// Turns P2P on (a linked machine must be reachable through the relay), then starts a link.
rt::awaitable<Result<protocol::account::AccountPending>> start_link(std::optional<std::string> label);

}  // namespace qz::account
