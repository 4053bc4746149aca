#include "daemon/harness/accounts.hpp"

#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "core/settings/harness_accounts.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/harness/caches.hpp"
#include "daemon/harness/usage.hpp"
#include "daemon/harness/auth/accounts.hpp"
#include "daemon/harness/auth/paste.hpp"

namespace qz::harness {

namespace {

Result<AccountsList> listed_after(Result<void> changed, const std::filesystem::path& data_dir,
                                  const std::string& harness, const Kept* detection_changes) {
  if (!changed.ok()) return std::move(changed).error();
  if (detection_changes) detection_changes->detection_stale();
  return harness_auth::accounts_list(data_dir, harness);
}

}  // namespace

Result<AccountsList> accounts_list(const std::filesystem::path& data_dir, const std::string& harness) {
  return listed_after(ok(), data_dir, harness, nullptr);
}

Result<AccountsList> accounts_add(const Kept& kept, const std::filesystem::path& data_dir, const std::string& harness,
                                  const std::string& name, const std::string& method, const std::string& secret) {
  kept.forget(harness);
  return listed_after(harness_auth::add_account(data_dir, harness, name, method, secret), data_dir, harness, &kept);
}

Result<AccountsList> accounts_remove(const Kept& kept, const std::filesystem::path& data_dir,
                                     const std::string& harness, const std::string& account) {
  kept.forget(harness);
  if (account == "login") return Error(ErrorKind::invalid_params, "the agent's own sign-in can't be removed");
  if (account == "held") return listed_after(harness_auth::clear_held(data_dir, harness), data_dir, harness, &kept);
  return listed_after(harness_auth::remove_account(data_dir, harness, account), data_dir, harness, &kept);
}

Result<AccountsList> accounts_set_default(const Kept& kept, const std::filesystem::path& data_dir,
                                          const std::string& harness, const std::string& account) {
  kept.forget(harness);
  return listed_after(harness_auth::set_default(data_dir, harness, account), data_dir, harness, nullptr);
}

engine::EnvPairs ManagedAccounts::account_env(std::string_view agent_id, const std::optional<std::string>& account) {
  // Only the agents of the table have credential files; an ACP agent of the user's own runs as it is.
  if (adapters::agents::find(agent_id) == nullptr) return {};
  if (account) return harness_auth::account_env(data_dir_, agent_id, account);
  // A chat that names no account runs on the harness's default, whichever it is when the harness starts.
  return harness_auth::account_env(data_dir_, agent_id, harness_auth::default_account_of(data_dir_, agent_id));
}

Result<std::optional<std::string>> ManagedAccounts::default_account(std::string_view harness_id) {
  if (adapters::setup::account_methods(harness_id).empty()) return std::optional<std::string>();
  auto store = core::settings::harness_accounts::read_accounts(data_dir_, harness_auth::store_id(harness_id));
  if (!store.ok()) return engine::invalid_params(store.error().message());
  return std::optional<std::string>(harness_auth::default_account(data_dir_, harness_id, *store));
}

std::optional<std::string> ManagedAccounts::held_method(std::string_view harness_id) {
  return harness_auth::held_method(data_dir_, harness_id);
}

Result<std::vector<engine::StoredAccount>> ManagedAccounts::read_accounts(std::string_view harness_id) {
  auto store = core::settings::harness_accounts::read_accounts(data_dir_, harness_auth::store_id(harness_id));
  if (!store.ok()) return std::move(store).error();
  std::vector<engine::StoredAccount> out;
  for (const auto& a : store->accounts) out.push_back(engine::StoredAccount{a.id, a.name, a.method});
  return out;
}

rt::awaitable<Result<engine::AccountUsage>> ManagedAccounts::account_usage(std::string harness_id,
                                                                           std::string account_id) {
  auto asking = harness_usage::cache().usage(*this, std::move(harness_id), std::move(account_id));
  auto answer = co_await std::move(asking);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return engine::AccountUsage{std::move(answer->usage), std::move(answer->detail)};
}

void ManagedAccounts::note_account_limits(const std::string& agent_id, const std::optional<std::string>& account,
                                          const protocol::events::UsageInfo& usage) {
  harness_usage::cache().record_live_windows(*this, agent_id, account, usage);
}

}  // namespace qz::harness
