#pragma once
// Around a harness child: pairing an npm-installed command with the node installed beside it, and ending
// the child's whole process group. Every harness child leads its own session and group (setsid), so the
// helpers it starts end with it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::proc {

// Variables set over the daemon's environment for a child, in order; a later entry of the same name wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The PATH a child running `program` should get so that an npm-installed command runs with the `node`
// beside it: the program's folder (textual, links not followed) first, then every entry of `daemon_path`.
// None when the program is not found, has no `node` regular file beside it, or its folder holds a ':'.
std::optional<std::string> node_paired_path(std::string_view program, std::optional<std::string_view> daemon_path);

// Sets PATH in `env` (only there) as node_paired_path says for the daemon's own PATH; never fails.
void pair_node_runtime(EnvList& env, std::string_view program);

// A child started as the leader of a new session (so its group can be ended as a whole), its standard
// streams on pipes: our ends of its input, output and error.
struct PipedChild {
  pid_t pid = -1;
  sys::Fd in, out, err;
};

// Starts `program` with `args` (after the program itself) in `cwd` (when not empty) with exactly the
// environment `env` ("NAME=value" entries) and the daemon's mark. A program without a slash is looked up on the PATH of `env`
// when it has one, else on the daemon's. A failed start is an io error of the spawn's errno (os_error).
Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, std::vector<std::string> env);

// A started child, waited for by its own pid (through a pidfd on the event loop where the kernel has them,
// else by polling), never by waitpid(-1). Waiting never blocks a runtime worker. It does not reap on
// destruction. Not thread-safe: its users take turns through the mutex of the GuardedChild holding it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The caller keeps this object alive until a wait completes (it holds the GuardedChild).
  // True when the child has exited and was reaped within `timeout`; false when it still runs.
  rt::awaitable<Result<bool>> wait_for(std::chrono::milliseconds timeout);
  // Completes once the child has exited and was reaped.
  rt::awaitable<Result<void>> wait();
  // The waitpid status once reaped.
  std::optional<int> status() const { return status_; }

 private:
  Result<bool> try_reap();
  rt::awaitable<Result<bool>> wait_until(rt::Clock::time_point deadline);
  pid_t pid_;
  sys::Fd pidfd_;
  std::optional<int> status_;
};

// The child as an adapter's per-chat state holds it: its tasks (the one waiting for the child to end,
// shutdown) share it and take turns through `lock`.
struct GuardedChild {
  explicit GuardedChild(pid_t pid) : process(pid) {}
  rt::Mutex lock;
  ChildProcess process;
};

// The ids of a harness child, for its shutdown and the engine's process table. Owns nothing.
struct ProcGuard {
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;

  static constexpr std::chrono::milliseconds default_grace{5000};

  // SIGTERM to the group before taking the child's lock (so a holder cannot delay it), then under the lock
  // waits up to `grace` for the leader, SIGKILLs the group (whatever is left of it) and, when the leader was
  // still running, waits for it without a limit. Completes once the leader is reaped (or waiting failed);
  // every failure is ignored.
  // Other members of the group get the same signals but are not reaped here. The guard may go away before
  // the returned task completes.
  rt::awaitable<void> shutdown(std::shared_ptr<GuardedChild> child,
                               std::chrono::milliseconds grace = default_grace) const;
};

}  // namespace qz::adapters::proc
