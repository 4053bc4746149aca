#pragma once
// Claude Code's login as the operating system keeps it. On macOS Claude Code stores its sign-in in the
// keychain item "Claude Code-credentials"; elsewhere it keeps it only in its configuration folder's
// ".credentials.json", so there the store holds nothing.
//
// Blocks while the keychain tool runs: call it from the blocking pool or a plain thread.

#include <optional>
#include <string>

#include "support/error.hpp"

namespace qz::adapters::agents::claude::login_store::macos {

// The item's raw bytes; none when there is no item (or no keychain on this system). The bytes are a
// secret: never log them.
Result<std::optional<std::string>> read();

// The same read through the given `security` program (looked up on PATH when it holds no "/").
Result<std::optional<std::string>> read_with(const std::string& program);

}  // namespace qz::adapters::agents::claude::login_store::macos
