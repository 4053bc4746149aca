#include "sys/run.hpp"

#include "support/rt/detail/core.hpp"
#include "sys/argv.hpp"
#include "sys/fd.hpp"
#include "sys/path_gate.hpp"
#include "sys/program_path.hpp"
#include "sys/spawn_attr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qz::sys {

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args,
                              RunOptions options) {
  rt::detail::forbid_on_worker("run_captured");
  wait_for_path();
  Pipe out, err;
  if (options.capture_out) {
    QZ_TRY(auto p, make_pipe());
    out = std::move(p);
  }
  if (options.capture_err) {
    QZ_TRY(auto p, make_pipe());
    err = std::move(p);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_out) posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (options.capture_err) posix_spawn_file_actions_adddup2(&fa, err.write.get(), 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  init_child_attr(attr, 0);

  CStrings argv = argv_of(program, args);
  pid_t pid = -1;
  CStrings envp(environment());
  int rc = spawn_program(&pid, program, &fa, &attr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(program, rc);
  // Only the child keeps the write ends, so each read ends when the child closes its copy.
  out.write.reset();
  err.write.reset();

  Captured result;
  std::vector<pollfd> pfds;
  if (out.read) pfds.push_back({out.read.get(), POLLIN, 0});
  if (err.read) pfds.push_back({err.read.get(), POLLIN, 0});
  char buf[8192];
  while (!pfds.empty()) {
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < pfds.size();) {
      if (pfds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pfds.erase(pfds.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      (pfds[i].fd == out.read.get() ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      pfds[i].revents = 0;
      ++i;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qz::sys
