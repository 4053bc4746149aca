#pragma once
// The accounts a harness can run on, as harness management keeps them. Default: every harness runs on the
// sign-in it holds itself ("login"); no credential is held, none is stored and no usage can be read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/engine/base/accounts.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "protocol/events.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class AccountsPort {
 public:
  virtual ~AccountsPort() = default;

  // The (name, value) pairs that make agent `agent_id`'s process run on `account` (none: its default). Never
  // fails. Default: none, so the harness runs on the sign-in it holds itself.
  virtual EnvPairs account_env(std::string_view agent_id, const std::optional<std::string>& account);
  // The account id `requested` names for harness `harness_id`; none when the harness runs on one account and
  // "login" was asked; an invalid_params error carrying the refusal text otherwise.
  virtual Result<std::optional<std::string>> resolve_account(std::string_view harness_id, std::string_view requested);
  // The account a chat that names none runs on: the harness's default, none when it runs on one account.
  // Default: none.
  virtual Result<std::optional<std::string>> default_account(std::string_view harness_id);
  // The display name of an account of the listing, or none.
  virtual std::optional<std::string> account_name(std::string_view harness_id, std::string_view account_id);
  virtual Result<std::vector<AccountEntry>> accounts_list(std::string_view harness_id);
  // The sign-in method of the credential the daemon holds for the harness, or none.
  virtual std::optional<std::string> held_method(std::string_view harness_id);
  // The stored accounts of the harness.
  virtual Result<std::vector<StoredAccount>> read_accounts(std::string_view harness_id);
  // One account's usage; ends within its own time limit.
  virtual rt::awaitable<Result<AccountUsage>> account_usage(std::string harness_id, std::string account_id);
  // A harness reported new limit windows for the account a chat runs under (`account` none: its default
  // account). Default: nothing to keep, no account-usage reader exists without harness management.
  virtual void note_account_limits(const std::string& agent_id, const std::optional<std::string>& account,
                                   const protocol::events::UsageInfo& usage);
};

}  // namespace qz::engine
