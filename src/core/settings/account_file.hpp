#pragma once
// account.json in the data dir: the account this machine is linked to. Written whole through the
// owner-only writer (a temporary file, synced and renamed); absent while the machine is not linked.
//
// Blocking: every call reads, writes or removes the file.

#include <filesystem>
#include <optional>

#include "protocol/account.hpp"
#include "support/error.hpp"

namespace qz::core::settings::account {

// None when the file is missing; a failure carries "reading <path>" or "parsing <path>".
Result<std::optional<protocol::account::AccountFile>> load_file(const std::filesystem::path& data_dir);
// Creates the data dir when needed; failures carry "creating <dir>" or "writing <path>".
Result<void> save_file(const std::filesystem::path& data_dir, const protocol::account::AccountFile& file);
// A missing file is no failure; others carry "removing <path>".
Result<void> remove_file(const std::filesystem::path& data_dir);

}  // namespace qz::core::settings::account
