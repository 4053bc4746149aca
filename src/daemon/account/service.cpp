/*
 * Guards the account operations against a process without an account object: each answers the same
 * error for a null pointer and otherwise forwards to the account.
 */
#include "daemon/account/service.hpp"

#include "daemon/account/account.hpp"

namespace qz::account {

namespace {

Error no_account() { return Error(std::string(kNoAccount)); }

}  // namespace

Result<AccountStatus> status_now(const std::shared_ptr<Account>& a) {
  if (!a) return no_account();
  return a->status();
}

Result<AccountStatus> cancel_link(const std::shared_ptr<Account>& a) {
  if (!a) return no_account();
  a->link_cancel();
  return a->status();
}

rt::awaitable<Result<AccountStatus>> unlink_here(std::shared_ptr<Account> a) {
  if (!a) co_return no_account();
  // The problem is recorded before status() is read, so the status returned already carries it.
  if (auto problem = co_await a->unlink()) a->set_last_error(std::move(problem));
  co_return a->status();
}

rt::awaitable<Result<AccountPending>> start_link(std::shared_ptr<Account> a, std::optional<std::string> label) {
  if (!a) co_return no_account();
  if (a->options().enable_p2p) {
    auto on = co_await a->options().enable_p2p();
    // A failure here ends the call before any link is started; an unset callback skips this step.
    if (!on.ok()) co_return Error("couldn't turn on P2P: " + on.error().to_string());
  }
  co_return co_await a->link_start(std::move(label));
}

}  // namespace qz::account
