#pragma once
// The transport token (the shared secret of a P2P client's `auth` frame, kept in `qz.token`) and the
// shutdown signal of `qz serve`. Token calls block on file I/O.

#include <filesystem>
#include <string>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::server {

inline constexpr std::string_view token_file = "qz.token";

// A fresh 64-hex-digit token (two random version-4 UUIDs in their 32-digit form) written owner-only to
// `path`, which it replaces. Fails with the context "writing {path}".
Result<std::string> mint_token(const std::filesystem::path& path);

// The token in <data_dir>/qz.token, trimmed; a missing, unreadable or blank file gets a new one. Creates a
// missing data dir owner-only.
Result<std::string> load_or_create_token(const std::filesystem::path& data_dir);

// Completes when the process receives SIGTERM or SIGINT.
rt::awaitable<void> shutdown_signal();

}  // namespace qz::server
