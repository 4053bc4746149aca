#pragma once
// What the daemon knows of the user account it runs under.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::sys {

struct Account {
  std::optional<std::filesystem::path> home;  // raw bytes of the password entry's directory
  std::optional<std::string> shell;           // invalid UTF-8 replaced by U+FFFD
};

// The password-database entry of the real user id; each value absent when empty or unavailable.
Account account();

// $HOME (when set and non-empty), then the account's home directory; not deduplicated: callers compare
// candidates by file identity.
std::vector<std::filesystem::path> home_dir_candidates();

// "~" and "~/…" with $HOME (read as lossy UTF-8); everything else, and both while HOME is unset, unchanged.
std::string expand_tilde(std::string_view path);

}  // namespace qz::sys
