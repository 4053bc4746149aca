#include "sys/run.hpp"

#include "support/rt/detail/core.hpp"
#include "sys/fd.hpp"
#include "sys/spawn.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qz::sys {

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args, RunOptions options) {
  rt::detail::forbid_on_worker("run_captured");
  Spawn spec;
  spec.program = program;
  spec.args = args;
  spec.out = options.capture_out ? Stdio::pipe() : Stdio::null();
  spec.err = options.capture_err ? Stdio::pipe() : Stdio::null();
  spec.start_error = program;
  QZ_TRY(Child child, spawn(spec));
  const pid_t pid = child.pid;
  // Only the child holds the write ends, so each read ends when the child closes its copy.
  Fd& out = child.out;
  Fd& err = child.err;

  Captured result;
  std::vector<pollfd> pfds;
  if (out) pfds.push_back({out.get(), POLLIN, 0});
  if (err) pfds.push_back({err.get(), POLLIN, 0});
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
      (pfds[i].fd == out.get() ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      pfds[i].revents = 0;
      ++i;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qz::sys
