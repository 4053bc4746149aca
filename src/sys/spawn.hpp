#pragma once
// The one way the daemon starts a child process: its argv, environment, working folder, what each standard
// stream is (the null device, a pipe to us, a descriptor of ours, the terminal side of a pseudo-terminal),
// whether it leads a session or a process group of its own, and which program file runs. Every child gets
// SIGPIPE back at its default disposition (the daemon ignores it) and sees no descriptor of ours but its
// three standard streams, whether or not ours were opened close-on-exec.
//
// spawn blocks for the start only (and, with the daemon's PATH, until the PATH gate opens: sys/path_gate.hpp):
// call it from the blocking pool or a plain thread. Waiting for the child is the caller's: by its pid,
// never waitpid(-1). Nothing is logged.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

// What one standard stream of the child is.
struct Stdio {
  enum class Kind {
    null,      // the null device
    pipe,      // a pipe whose other end the caller gets in Child
    fd,        // a duplicate of the caller's descriptor `fd` (it stays the caller's)
    terminal,  // the terminal `Spawn::terminal` names, opened in the child (needs Group::session)
  };
  Kind kind = Kind::null;
  int fd = -1;

  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio from(int fd) { return {Kind::fd, fd}; }
  static Stdio terminal() { return {Kind::terminal, -1}; }
};

enum class Group {
  inherit,  // ours
  own,      // a new process group led by the child (pgid == pid)
  session,  // a new session and process group led by the child (setsid)
};

// Where a program named without a "/" is found.
enum class Search {
  // Along the daemon's PATH once the PATH gate is open, the file kept between starts (sys/program_path.hpp).
  daemon,
  // Along the PATH of `Spawn::env` when it holds one (an entry that can run: empty means "."; none found is
  // ENOENT), else as `daemon`.
  child,
  // As posix_spawnp does, along this process's PATH as it is now, without waiting for the gate; an absent
  // `Spawn::env` is then this process's environment as it is. Only for what runs while the gate is held.
  process,
};

struct Spawn {
  std::string program;            // argv[0] too
  std::vector<std::string> args;  // after argv[0]
  // The whole environment as NAME=value entries; none: the daemon's (sys::environment()).
  std::optional<std::vector<std::string>> env;
  // Sets the daemon's mark (sys/marked_processes.hpp) over the environment when there is one.
  bool mark = false;
  std::filesystem::path cwd;  // empty: ours
  Stdio in, out, err;
  std::string terminal;  // the terminal's path, for Stdio::terminal streams
  Group group = Group::inherit;
  Search search = Search::daemon;
  // Every signal at its default disposition and none blocked, as a login shell expects; else only SIGPIPE
  // is reset and the mask is the calling thread's.
  bool default_signals = false;
  // What a failed start's error says before the system's text.
  std::string start_error = "spawn";
};

struct Child {
  pid_t pid = -1;
  Fd in, out, err;  // our ends of the streams asked as pipes (in: the write end)
};

// Errors: a pipe could not be made (from_errno "pipe"), or the program could not be started (from_errno
// `start_error`, its setup in the child included: working folder, terminal, exec). Either way os_error is set
// and no child is left.
Result<Child> spawn(const Spawn& spec);

}  // namespace qz::sys
