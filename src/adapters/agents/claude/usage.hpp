#pragma once
// Account usage of a Claude subscription: the sign-in Claude Code itself would use on this machine, and the
// vendor's OAuth usage endpoint asked with it for the account's five-hour and seven-day windows. Also the
// timestamp reader shared by the harness usage readers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/session_description.hpp"
#include "adapters/setup/home.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::claude::usage {

// An RFC 3339-like timestamp ("2024-02-29T00:00:00.5Z", a space for the "T", an optional zone offset, no
// zone meaning UTC) as Unix milliseconds; none outside that grammar, before 1970 or past 64 bits. A day
// past its month's end counts on into the next month.
std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

// The sign-in that was found. `source` is a fixed description quoted into the user's sentences; a token is
// a secret and never appears in a log or a text.
struct OAuthSignIn {
  std::string token;
  std::optional<std::uint64_t> expires_at_ms;
  std::string source;
};
struct ApiKey {
  std::string source;  // the key itself is not kept
};
struct Missing {};
struct Unreadable {
  Error error;
};
using Credential = std::variant<OAuthSignIn, ApiKey, Missing, Unreadable>;

// Reads the keychain login: raw bytes, none, or an error.
using KeychainReader = Result<std::optional<std::string>> (*)();

// First hit wins: the held pairs' API key, then their OAuth token, the same two in the daemon's
// environment, Claude Code's credentials file, the keychain. Blocks briefly (file and keychain reads).
Credential find_credential(const session_spec::EnvPairs& env);
Credential find_credential(const session_spec::EnvPairs& env, KeychainReader keychain);

// The OAuth sign-in of a stored login ({"claudeAiOauth":{"accessToken":...,"expiresAt":...}}), or Missing.
Credential stored_oauth(const json::Value& login, std::string source);

// The five-hour and seven-day windows of the endpoint's answer; none when neither has a used percentage.
std::optional<protocol::events::UsageInfo> map_oauth_usage(const json::Value& answer);

// Where the usage endpoint is and how long a request may take. Plain HTTP is refused unless allowed (only
// tests allow it, for a server on the loopback address).
struct Endpoint {
  std::string origin = "https://api.anthropic.com";
  std::chrono::milliseconds timeout{6000};
  bool allow_plain_http = false;
  std::string ca_file;  // trust only the authorities in this file; empty: the system's
};

// The endpoint the daemon asks: the vendor's, unless QZ_CLAUDE_USAGE_ORIGIN names another (a stand-in),
// still over HTTPS; QZ_CLAUDE_USAGE_CA_FILE names the authorities to trust in place of the system's.
Endpoint daemon_endpoint();

// The account's windows, or a sentence that says why there are none. Never fails otherwise.
rt::awaitable<::qz::adapters::setup::AccountUsage> account_usage(session_spec::EnvPairs env);
rt::awaitable<::qz::adapters::setup::AccountUsage> account_usage_with(session_spec::EnvPairs env, Endpoint endpoint,
                                                                      KeychainReader keychain);

}  // namespace qz::adapters::agents::claude::usage
