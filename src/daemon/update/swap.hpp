#pragma once
// Putting a new executable in place and proving the daemon runs it: staged copies, version probes, the
// service restart through the executable's own installer, the health check and the rollback. Every call
// blocks (files, child processes, RPCs): the update runs on one thread of its own.

#include <filesystem>
#include <string>

#include "daemon/update/context.hpp"
#include "daemon/update/vocab.hpp"
#include "support/error.hpp"

namespace qz::update {

// A new, synced, 0755 copy of `source` at `dest` (whatever was at `dest` is removed first, never written).
Result<void> copy_binary(const std::filesystem::path& source, const std::filesystem::path& dest);
Result<void> set_executable(const std::filesystem::path& path);
// Whether both paths name the same file: resolved when both resolve, compared as written otherwise.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The version an executable prints for "--version": the last word of its first output line.
Result<std::string> binary_version(const Context& ctx, const std::filesystem::path& exe);
// Makes `staging` a proven copy of `source` that reports `expected`.
Result<void> stage(const Context& ctx, const std::filesystem::path& source, const std::filesystem::path& staging,
                   const std::string& expected);
// Waits until the running daemon reports `expected`; the failure is the text of the last problem.
Result<void> health_check(const Context& ctx, const std::string& expected);
// Restarts the service on `exe` (which reports `version`) and health-checks it: Installed when `version`
// is `reference`, NotInstalled otherwise.
Result<Outcome> restart_service(const Context& ctx, const std::filesystem::path& exe, const std::string& version,
                                const std::string& reference);

struct RollbackInput {
  std::filesystem::path target;    // the service binary
  std::filesystem::path previous;  // the rollback point
  bool fresh_install = false;      // this run installed the service itself
};
// Restores the rollback point (or removes a service this run installed), writes the failure banner on
// standard error and always answers an error naming `what_failed`.
Error rollback(const Context& ctx, const RollbackInput& input, const std::string& what_failed);

// Runs `exe service install`, saying each line of its output indented by two spaces; the failure text.
Result<void> run_service_install(const Context& ctx, const std::filesystem::path& exe);

}  // namespace qz::update
