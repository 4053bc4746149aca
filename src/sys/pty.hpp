#pragma once
// Programs on pseudo-terminals: a new pseudo-terminal with a program started on its slave side as the
// leader of its own session and process group (the slave is its controlling terminal), and what the
// owner of the master side does with it later: resize, find the foreground group, learn the exit status
// without reaping, and end the whole group.
//
// spawn_on_pty blocks (process start) and end_group blocks for up to its grace: call them from the
// blocking pool or a plain thread. The other calls are single system calls.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

struct PtySpawn {
  std::string program;                                   // a path, or a name looked up on the environment's PATH
  std::vector<std::string> args;                         // after argv[0], which is the program
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment of the child
  std::optional<std::filesystem::path> cwd;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct PtyChild {
  Fd master;  // close-on-exec, non-blocking
  Fd pidfd;   // readable once the child has exited
  pid_t pid = 0;
};

// Why a spawn failed: the pseudo-terminal could not be made, or the program could not be started.
struct PtyFailure {
  bool opening = false;
  std::string text;  // the system's text for the error
};

std::variant<PtyChild, PtyFailure> spawn_on_pty(const PtySpawn& spawn);

// A new pseudo-terminal of that size: its master side (close-on-exec, non-blocking) and the path of its
// terminal side, for a child to open (sys::Stdio::terminal). Errors: from_errno "opening a pty".
struct Pty {
  Fd master;
  std::string terminal;
};
Result<Pty> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size (pixel sizes 0); false when the system refuses.
bool resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// The terminal's foreground process group, when the system reports one.
std::optional<pid_t> foreground_group(int master);

// The child's exit code once it has exited (1 when a signal ended it), left unreaped so its process
// group id stays taken; none while it runs.
std::optional<std::uint32_t> exit_code_unreaped(pid_t pid);

// Ends the child's session: SIGHUP to its process groups (the child's own and its job-control jobs') when
// `hang_up`, up to `grace` for the child to go, then SIGKILL to whatever of them is left, and the child is
// reaped. Its exit code (1 when unknown). A process that left the session (setsid) is not followed.
std::uint32_t end_group(pid_t pid, bool hang_up, std::chrono::milliseconds grace);

// For owners that are going away without waiting: SIGKILL to the session's groups, and the child reaped as soon as
// it has exited (by a thread of this module's own that lives until the process exits).
void kill_group_now(pid_t pid);

}  // namespace qz::sys
