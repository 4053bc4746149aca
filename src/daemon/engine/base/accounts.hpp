#pragma once
// The accounts a chat's harness can run on, as the engine sees them: the records harness management answers
// with, and which account store a chat's harness uses.

#include <optional>
#include <string>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/session.hpp"

namespace qz::engine {

// One entry of a harness's account listing: "login" (its own sign-in) first, then "held" (a credential the
// daemon holds for it) when there is one, then the stored accounts in their stored order.
struct AccountEntry {
  std::string id;
  std::string name;
  std::optional<std::string> method;  // the sign-in method; none for "login"
  bool operator==(const AccountEntry&) const = default;
};

// An account of the account store, without its secret.
struct StoredAccount {
  std::string id;
  std::string name;
  std::string method;
  bool operator==(const StoredAccount&) const = default;
};

// One account's usage: its figures when the harness publishes usage windows, and a note otherwise.
struct AccountUsage {
  std::optional<protocol::events::UsageInfo> usage;
  std::optional<std::string> note;
};

// The agent id under which the accounts of the chat's harness are stored (its family's launch names it);
// none when the chat runs on whatever sign-in its agent keeps.
std::optional<std::string> account_harness(const protocol::session::SessionMeta& meta);

}  // namespace qz::engine
