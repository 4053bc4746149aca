#pragma once
// switches/: the process-wide refusal switches of `qz serve`.
//
// Process-wide refusal switches, set once by `qz serve` before any connection exists and never cleared.

#include <atomic>

namespace qz::pty {
// Refuse terminals, shells and shell commands run for a client (`--no-terminal`, QZ_NO_TERMINAL=1).
extern std::atomic<bool> DISABLED;
}  // namespace qz::pty

namespace qz::net {
// Refuse loopback dialling, port listing and SSH forwarding to loopback ports (`--no-net`, QZ_NO_NET=1).
extern std::atomic<bool> DISABLED;
}  // namespace qz::net
