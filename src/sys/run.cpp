#include "sys/run.hpp"

#include "sys/spawn_attr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qz::sys {

namespace {

struct Pipe {
  int rd = -1, wr = -1;
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

}  // namespace

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args,
                              RunOptions options) {
  Pipe out, err;
  int fds[2];
  if (options.capture_out) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno("pipe", errno);
    out.rd = fds[0], out.wr = fds[1];
  }
  if (options.capture_err) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno("pipe", errno);
    err.rd = fds[0], err.wr = fds[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_out) posix_spawn_file_actions_adddup2(&fa, out.wr, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (options.capture_err) posix_spawn_file_actions_adddup2(&fa, err.wr, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  init_child_attr(attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(program, rc);
  if (out.wr >= 0) ::close(std::exchange(out.wr, -1));
  if (err.wr >= 0) ::close(std::exchange(err.wr, -1));

  Captured result;
  std::vector<pollfd> pfds;
  if (out.rd >= 0) pfds.push_back({out.rd, POLLIN, 0});
  if (err.rd >= 0) pfds.push_back({err.rd, POLLIN, 0});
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
      (pfds[i].fd == out.rd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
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
