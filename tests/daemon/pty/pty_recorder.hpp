#pragma once
// Records what a real program writes to a real pseudo-terminal while a script types into it and resizes
// it. Each step waits for a text in the output (the program is then idle, waiting for input), then types
// or resizes; the recording notes where in the output each resize happened and each wait was met.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qz::testing {

struct PtyStep {
  std::string wait_for;    // searched in the output after the previous step's match
  std::string input;       // then typed
  int rows = 0, cols = 0;  // or, when set, the terminal resized
};

struct PtyResize {
  std::size_t at;  // bytes of output before it
  int rows, cols;
};

struct PtyRecording {
  std::string output;
  int rows = 0, cols = 0;  // at the start
  std::vector<PtyResize> resizes;
  std::vector<std::size_t> checkpoints;  // bytes of output when a wait was met
  std::string error;                     // empty on success
};

inline PtyRecording record_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& cwd, int rows, int cols, const std::vector<PtyStep>& steps,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  PtyRecording rec;
  rec.rows = rows;
  rec.cols = cols;
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    rec.error = "forkpty failed";
    return rec;
  }
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads what is there, waiting up to `ms`; false once the program's side is closed.
  auto read_some = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    rec.output.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t from = 0;
  bool open = true;
  for (const PtyStep& step : steps) {
    std::size_t found;
    while ((found = rec.output.find(step.wait_for, from)) == std::string::npos) {
      if (!open || std::chrono::steady_clock::now() > deadline) {
        rec.error = "never saw '" + step.wait_for + "'";
        break;
      }
      open = read_some(50);
    }
    if (!rec.error.empty()) break;
    from = found + step.wait_for.size();
    rec.checkpoints.push_back(rec.output.size());
    if (step.rows > 0) {
      ws.ws_row = static_cast<unsigned short>(step.rows);
      ws.ws_col = static_cast<unsigned short>(step.cols);
      ::ioctl(master, TIOCSWINSZ, &ws);
      rec.resizes.push_back(PtyResize{rec.output.size(), step.rows, step.cols});
    } else if (!step.input.empty()) {
      if (::write(master, step.input.data(), step.input.size()) != static_cast<ssize_t>(step.input.size()))
        rec.error = "could not type";
    }
  }
  while (open && std::chrono::steady_clock::now() < deadline) open = read_some(50);
  if (open) {
    ::kill(pid, SIGKILL);
    if (rec.error.empty()) rec.error = "the program did not end";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return rec;
}

}  // namespace qz::testing
