#pragma once
// Process-wide signal dispositions of the daemon.

namespace qz::sys {

// Ignores SIGPIPE, so a write to a closed socket or pipe fails with EPIPE instead of ending the daemon.
// Children get the default back when spawned (every spawner here resets it).
void ignore_sigpipe();

}  // namespace qz::sys
