#pragma once
// Storing a pasted credential where its harness reads it (a JSON or dotenv file in the harness's home, a
// whole session file, or the daemon's env store), and removing the credential the daemon holds.
//
// Blocking: file I/O under writer_lock(). Neither logs anything: the secret stays out of every log line.

#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/harness/auth/store.hpp"

namespace qz::harness_auth {

// Checks the harness, the method and the secret, then stores the trimmed secret by the method's kind. On a
// failure every file is as it was.
Result<void> store_secret(const std::filesystem::path& data_dir, std::string_view harness, std::string_view method,
                          std::string_view secret);

// Removes the harness's env store (absent is fine); nothing else is touched.
Result<void> clear_held(const std::filesystem::path& data_dir, std::string_view harness);

}  // namespace qz::harness_auth
