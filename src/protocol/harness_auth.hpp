#pragma once
// A harness's named accounts as its accounts file keeps them, and the sign-in methods a harness offers
// as its status record lists them.

#include <optional>
#include <string>
#include <vector>

#include "support/json/codec.hpp"

namespace qz::protocol::harness_auth {

// One pasted credential. The value rules are checked when an account is added, not when the file is read.
struct StoredAccount {
  std::string id;      // "a-" and 8 hex digits of a random UUID
  std::string name;    // 1 to 40 characters, no control character
  std::string method;  // one of the harness's paste methods
  std::string secret;  // never logged or answered
  bool operator==(const StoredAccount&) const = default;
};
QZ_JSON_RECORD(StoredAccount, (id, name, method, secret))

// The content of "<credential name>.accounts.json" in harness-env.
struct AccountStore {
  std::optional<std::string> default_;  // "held", "login" or an account's id
  std::vector<StoredAccount> accounts;  // in the order they were added
  bool operator==(const AccountStore&) const = default;
};
QZ_JSON_RECORD(AccountStore, (default_, accounts), .defaulted("accounts"))

enum class AuthMethodKind { login, paste };
QZ_JSON_ENUM(AuthMethodKind, login, paste)

// One element of a harness status's `auth_methods`, in the order of the harness's table.
struct AuthMethodInfo {
  std::string id;
  AuthMethodKind kind = AuthMethodKind::paste;  // login: runs the harness's own sign-in flow
  std::string label;
  std::string hint;
  std::optional<std::string> secret_label;  // left out when the method has none
  std::optional<std::string> command;       // a login method's command line; left out when none
  bool operator==(const AuthMethodInfo&) const = default;
};
QZ_JSON_RECORD(AuthMethodInfo, (id, kind, label, hint, secret_label, command), .omit_if_none("secret_label", "command"))

}  // namespace qz::protocol::harness_auth

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::harness_auth::StoredAccount)
QZ_JSON_SHARED_CODECS(qz::protocol::harness_auth::AccountStore)
QZ_JSON_SHARED_CODECS(qz::protocol::harness_auth::AuthMethodKind)
QZ_JSON_SHARED_CODECS(qz::protocol::harness_auth::AuthMethodInfo)
