#pragma once
// cli/account/: `qz login` and `qz logout`.
//
// `qz login` and `qz logout`: through the running daemon's account methods when one serves the data dir,
// otherwise the site exchanges done here, with account.json written for the daemon's next start. What the
// user must act on goes to standard error, the result to standard output. A logout prints "Unlinked" once the
// link is gone here, and fails afterwards when the site could not be told.
//
// Blocking: run on a plain thread (the command's), with an executor for the site requests.

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/account.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::account_cli {

Result<void> login(const std::filesystem::path& data_dir, const std::optional<std::string>& label,
                   const rt::Executor& ex);
Result<void> logout(const std::filesystem::path& data_dir, const rt::Executor& ex);

// None when no daemon answers on `socket`; its account status otherwise.
Result<std::optional<protocol::account::AccountStatus>> daemon(const std::filesystem::path& socket);
Result<protocol::account::AccountStatus> parse_status(const json::Value& v);
// The minutes left before `expires_at_ms`, rounded up.
std::uint64_t minutes_left(std::uint64_t expires_at_ms, std::uint64_t now_ms);
// "Linked to ..." shows the e-mail, else the id.
std::string shown_name(const protocol::account::AccountUser& user);
// The one-line account summary `qz p2p` prints: "no", "yes", the users' names, or "unknown (...)".
std::string linked_summary(const std::filesystem::path& data_dir);

}  // namespace qz::account_cli
