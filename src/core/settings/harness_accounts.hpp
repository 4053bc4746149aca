#pragma once
// A harness's named accounts, kept in "<credential name>.accounts.json" in the data dir's harness-env
// (harnesses that share credentials share the file), and the one atomic owner-only writer of the
// credential files there. Every failure is (-32000, message): kind other.
//
// Blocking: every call reads or writes files; the account operations serialise their changes.

#include <filesystem>
#include <string_view>

#include "protocol/harness_auth.hpp"
#include "support/error.hpp"

namespace qz::core::settings::harness_accounts {

std::filesystem::path accounts_path(const std::filesystem::path& data_dir, std::string_view credential_name);

// A missing file is an empty store; any other read failure, text that is not UTF-8 included, and text that
// does not read as a store fail.
Result<protocol::harness_auth::AccountStore> read_accounts(const std::filesystem::path& data_dir,
                                                           std::string_view credential_name);
Result<void> write_accounts(const std::filesystem::path& data_dir, std::string_view credential_name,
                            const protocol::harness_auth::AccountStore& store);

// Replaces the file whole: the bytes go to a temporary file beside it (mode 0600), are synced to disk and
// renamed over it; the parent folder is created first, and made 0700 when `private_dir` is set. A failed
// write leaves the previous file and no temporary file.
Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes, bool private_dir);

}  // namespace qz::core::settings::harness_accounts
