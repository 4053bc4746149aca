#pragma once
// An OpenCode Go subscription's rolling, weekly and monthly allowances, without a chat or the shared
// `opencode serve`: OpenCode's own API key (from OPENCODE_AUTH_CONTENT in the daemon's environment, else
// its auth.json) sent to the OpenCode Go usage endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/setup/home.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::opencode::usage {

// The usable key of a credential store: the "opencode-go" entry, else the "opencode" one, when it is
// {"type":"api","key":K} with K not blank; K is kept exactly as stored.
std::optional<std::string> credential_from_auth(const json::Value& store);

// OpenCode's own key on this machine: OPENCODE_AUTH_CONTENT when set and not empty (no file is read then),
// else auth.json under XDG_DATA_HOME (or ~/.local/share). None when there is no usable entry; an error when
// the store cannot be read or is not JSON. Blocks briefly (a file read).
Result<std::optional<std::string>> find_credential();

// The three windows of the endpoint's answer; none when no window has a numeric percent.
std::optional<protocol::events::UsageInfo> map_usage(const json::Value& answer);

// Where the usage endpoint is and how long a request may take. Plain HTTP is refused unless allowed (only
// tests allow it, for a server on the loopback address).
struct Endpoint {
  std::string origin = "https://opencode.ai";
  std::chrono::milliseconds timeout{6000};
  bool allow_plain_http = false;
};

// The account's windows, or a sentence that says why there are none. The environment pairs are not read:
// OpenCode signs in from its own store. Never fails otherwise.
rt::awaitable<setup::AccountUsage> account_usage(std::vector<std::pair<std::string, std::string>> env);
rt::awaitable<setup::AccountUsage> account_usage_with(Endpoint endpoint);

}  // namespace qz::adapters::agents::opencode::usage
