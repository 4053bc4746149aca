#pragma once
// The accounts of the harness screen as requests, and the engine's view of them: the environment that puts
// a chat's harness on its account, and the accounts its failover can pick.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/engine/neighbours/accounts.hpp"
#include "daemon/harness/caches.hpp"
#include "daemon/harness/auth/accounts.hpp"
#include "support/error.hpp"

namespace qz::harness {

// Each answers the accounts list after its change, or the refusal; what `kept` holds of the harness goes
// stale with the change. Blocking: run on the blocking pool.
using harness_auth::AccountsList;
Result<AccountsList> accounts_list(const std::filesystem::path& data_dir, const std::string& harness);
Result<AccountsList> accounts_add(const Kept& kept, const std::filesystem::path& data_dir, const std::string& harness,
                                  const std::string& name, const std::string& method, const std::string& secret);
// "login" is refused; "held" clears the held credential.
Result<AccountsList> accounts_remove(const Kept& kept, const std::filesystem::path& data_dir,
                                     const std::string& harness, const std::string& account);
Result<AccountsList> accounts_set_default(const Kept& kept, const std::filesystem::path& data_dir,
                                          const std::string& harness, const std::string& account);

// The engine's accounts port over the data dir's credential and account files.
class ManagedAccounts final : public engine::AccountsPort {
 public:
  explicit ManagedAccounts(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  engine::EnvPairs account_env(std::string_view agent_id, const std::optional<std::string>& account) override;
  Result<std::optional<std::string>> default_account(std::string_view harness_id) override;
  std::optional<std::string> held_method(std::string_view harness_id) override;
  Result<std::vector<engine::StoredAccount>> read_accounts(std::string_view harness_id) override;
  // Through the usage cache, so that failover and the harness screen share fetches and back-offs.
  rt::awaitable<Result<engine::AccountUsage>> account_usage(std::string harness_id, std::string account_id) override;
  void note_account_limits(const std::string& agent_id, const std::optional<std::string>& account,
                           const protocol::events::UsageInfo& usage) override;

 private:
  const std::filesystem::path data_dir_;
};

}  // namespace qz::harness
