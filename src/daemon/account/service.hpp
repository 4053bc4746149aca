#pragma once
// The account operations the `account.*` methods run, on the daemon's account object. Each fails with
// "account linking isn't available in this process" without one (outside `qz serve`); every other problem
// of unlinking is reported inside the status it answers.

#include <memory>
#include <optional>
#include <string>

#include "protocol/account.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::account {

class Account;

inline constexpr std::string_view kNoAccount = "account linking isn't available in this process";

Result<protocol::account::AccountStatus> status_now(const std::shared_ptr<Account>& a);
// Stops a link in progress, if any; the status after it.
Result<protocol::account::AccountStatus> cancel_link(const std::shared_ptr<Account>& a);
// Unlinks here and at the site; a problem becomes the status's last error.
rt::awaitable<Result<protocol::account::AccountStatus>> unlink_here(std::shared_ptr<Account> a);
// Turns P2P on (a linked machine must be reachable through the relay), then starts a link.
rt::awaitable<Result<protocol::account::AccountPending>> start_link(std::shared_ptr<Account> a,
                                                                    std::optional<std::string> label);

}  // namespace qz::account
