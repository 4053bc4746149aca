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

// Creates the data dir and its missing parents owner-only (0700), and narrows a data dir that exists already
// to 0700 and its token file to 0600: one made by hand or by an older qz is kept private like a new one.
Result<void> make_data_dir_private(const std::filesystem::path& data_dir);

// The token in <data_dir>/qz.token, trimmed; a missing, unreadable or blank file gets a new one. Makes the
// data dir private first (make_data_dir_private).
Result<std::string> load_or_create_token(const std::filesystem::path& data_dir);

// Completes when the process receives SIGTERM or SIGINT.
rt::awaitable<void> shutdown_signal();

}  // namespace qz::server
