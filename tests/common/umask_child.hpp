#pragma once
// Runs a check in a forked child under a given umask. The umask is process-wide, so a test never changes
// it in the test process itself, whose other threads would create files under it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qz::testing {

// `check` returns the failures it found, empty when all held. Answers them, or how the child ended.
inline std::string in_child_with_umask(mode_t mask, const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::umask(mask);
    std::string failures = check();
    for (std::size_t off = 0; off < failures.size();) {
      ssize_t n = ::write(fds[1], failures.data() + off, failures.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended abnormally, status " + std::to_string(status);
  return out;
}

// The permission bits of a path (a final symbolic link followed), or -1 when it cannot be read.
inline int mode_bits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// "" when the path has the mode, else a line naming path, expected and actual mode.
inline std::string expect_mode(const std::string& path, int want) {
  int got = mode_bits(path);
  if (got == want) return "";
  char line[64];
  std::snprintf(line, sizeof line, ": mode %o, want %o\n", static_cast<unsigned>(got), static_cast<unsigned>(want));
  return path + line;
}

}  // namespace qz::testing
