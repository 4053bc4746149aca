#include "daemon/engine/neighbours/accounts.hpp"

#include <fmt/format.h>

#include "adapters/setup/install.hpp"
#include "daemon/engine/base/error.hpp"

namespace qz::engine {

EnvPairs AccountsPort::account_env(std::string_view, const std::optional<std::string>&) { return {}; }

Result<std::optional<std::string>> AccountsPort::resolve_account(std::string_view harness_id,
                                                                 std::string_view requested) {
  if (adapters::setup::account_methods(harness_id).empty()) {
    if (requested == "login") return std::optional<std::string>();
    return invalid_params(fmt::format("`{}` runs on one account; there is no `{}`", harness_id, requested));
  }
  if (requested == "login") return std::optional<std::string>("login");
  if (requested == "held" && held_method(harness_id)) return std::optional<std::string>("held");
  auto stored = read_accounts(harness_id);
  if (stored.ok())
    for (const auto& a : *stored)
      if (a.id == requested) return std::optional<std::string>(a.id);
  return invalid_params(fmt::format("no account `{}` for `{}`", requested, harness_id));
}

Result<std::optional<std::string>> AccountsPort::default_account(std::string_view) {
  return std::optional<std::string>();
}

std::optional<std::string> AccountsPort::account_name(std::string_view harness_id, std::string_view account_id) {
  auto listing = accounts_list(harness_id);
  if (!listing.ok()) return std::nullopt;
  for (const auto& a : *listing)
    if (a.id == account_id) return a.name;
  return std::nullopt;
}

Result<std::vector<AccountEntry>> AccountsPort::accounts_list(std::string_view harness_id) {
  std::vector<AccountEntry> out{AccountEntry{"login", "Your login", std::nullopt}};
  if (auto method = held_method(harness_id)) out.push_back(AccountEntry{"held", "Held credential", method});
  QZ_TRY(auto stored, read_accounts(harness_id));
  for (auto& a : stored) out.push_back(AccountEntry{std::move(a.id), std::move(a.name), std::move(a.method)});
  return out;
}

std::optional<std::string> AccountsPort::held_method(std::string_view) { return std::nullopt; }

Result<std::vector<StoredAccount>> AccountsPort::read_accounts(std::string_view) {
  return std::vector<StoredAccount>{};
}

rt::awaitable<Result<AccountUsage>> AccountsPort::account_usage(std::string harness_id, std::string) {
  co_return Error(ErrorKind::unavailable, "account usage of `" + harness_id + "` is not available in this build");
}

void AccountsPort::note_account_limits(const std::string&, const std::optional<std::string>&,
                                       const protocol::events::UsageInfo&) {}

}  // namespace qz::engine
