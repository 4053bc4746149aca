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

#include "daemon/harness/auth/store.hpp"
#include "protocol/harness_auth.hpp"
#include "support/json/json.hpp"

namespace qz::harness_auth {

// The accounts list clients see (its JSON form), or the refusal or read failure.
Answer<json::Value> accounts_json(const std::filesystem::path& data_dir, std::string_view harness);

// The id of the default account given the store.
std::string default_account(const std::filesystem::path& data_dir, std::string_view harness,
                            const protocol::harness_auth::AccountStore& store);

// The default account of a harness with account methods, by its store; none for a harness on one account
// or when the store cannot be read.
std::optional<std::string> default_account_of(const std::filesystem::path& data_dir, std::string_view harness);

// Each change answers nothing or its refusal; the caller answers accounts_json afterwards.
std::optional<Failure> add_account(const std::filesystem::path& data_dir, std::string_view harness,
                                   std::string_view name, std::string_view method, std::string_view secret);
std::optional<Failure> remove_account(const std::filesystem::path& data_dir, std::string_view harness,
                                      std::string_view account);
std::optional<Failure> set_default(const std::filesystem::path& data_dir, std::string_view harness,
                                   std::string_view account);

// The variables a harness process on `account` (none: every held variable) gets. Never fails: an unreadable store
// or a vanished account falls back, with a warning in the log.
EnvList account_env(const std::filesystem::path& data_dir, std::string_view harness,
                    const std::optional<std::string>& account);

}  // namespace qz::harness_auth
