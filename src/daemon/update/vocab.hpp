#pragma once
// What every step of a self-update shares: where the build to install comes from, how an install ends
// without an error, the errors that carry the command's exit status, and the progress lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::update {

enum class SourceKind : std::uint8_t {
  Artifact = 0,  // a given file (and every upload): no version comparison with the running daemon
  FromSelf = 1,  // the running executable: may install a service where none exists
  Release = 2,   // a downloaded release: every check
};

enum class Outcome : std::uint8_t {
  Installed = 0,     // the wanted build is the service binary and the daemon runs it
  UpToDate = 1,      // nothing to do
  NotInstalled = 2,  // the installed build stays (downgrade refused, still busy, restarted on another version)
};

// An error that ends `qz self-update` with `code`: 3 for the service-management refusals, 4 when another
// update holds the lock. Shown by its message alone.
Error coded(std::string message, std::uint8_t code = 3);
// The exit status an error ends the command with: its code when it is coded, else 1.
int exit_status_of(const Error& error);

// A path as users read it (invalid UTF-8 replaced).
std::string shown(const std::filesystem::path& p);
// A text in double quotes with JSON escapes.
std::string json_quoted(std::string_view text);
// A duration as "{minutes}m{seconds}s".
std::string min_sec(std::chrono::milliseconds d);

// One progress line: printed on standard output and kept as the update's last line.
void say(std::string_view text);
// The last progress line; empty before the first.
std::string last_line();
// Empties the last line (a test starts from a fresh process state).
void clear_last_line();

}  // namespace qz::update
