#pragma once
// A harness's accounts: its own sign-in ("login"), the credential the daemon holds ("held"), and named
// accounts, each a pasted credential kept in "harness-env/<store id>.accounts.json"; the default account;
// and the environment that puts a chat's harness on its account.
//
// Blocking: file I/O. The changes hold writer_lock() for their whole read-modify-write; readers take no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/harness/auth/store.hpp"
#include "protocol/harness_auth.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::harness_auth {

// One account of the list: its id, the name shown, its kind ("own_login", "held" or "named") and the auth
// method it stores by (none for the harness's own sign-in).
struct AccountEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> method;
};
QZ_JSON_RECORD(AccountEntry, (id, name, kind, method))

// The accounts list clients see: the account methods, why the harness runs on one account (when it has no
// account methods and says why), every account, the default one and the harness's sign-out command.
struct AccountsList {
  std::string harness;
  std::vector<std::string> methods;
  std::optional<std::string> single_reason;
  std::vector<AccountEntry> accounts;
  std::string default_account;
  std::optional<std::string> logout_command;
};
QZ_JSON_RECORD(AccountsList, (harness, methods, single_reason, accounts, default_account, logout_command))

// The accounts list, or the refusal or read failure.
Result<AccountsList> accounts_list(const std::filesystem::path& data_dir, std::string_view harness);

// The id of the default account given the store.
std::string default_account(const std::filesystem::path& data_dir, std::string_view harness,
                            const protocol::harness_auth::AccountStore& store);

// The default account of a harness with account methods, by its store; none for a harness on one account
// or when the store cannot be read.
std::optional<std::string> default_account_of(const std::filesystem::path& data_dir, std::string_view harness);

// Each change answers nothing or its refusal; the caller answers accounts_list afterwards.
Result<void> add_account(const std::filesystem::path& data_dir, std::string_view harness, std::string_view name,
                         std::string_view method, std::string_view secret);
Result<void> remove_account(const std::filesystem::path& data_dir, std::string_view harness, std::string_view account);
Result<void> set_default(const std::filesystem::path& data_dir, std::string_view harness, std::string_view account);

// The variables a harness process on `account` (none: every held variable) gets. Never fails: an unreadable store
// or a vanished account falls back, with a warning in the log.
EnvList account_env(const std::filesystem::path& data_dir, std::string_view harness,
                    const std::optional<std::string>& account);

}  // namespace qz::harness_auth
