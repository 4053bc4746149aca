#include "sys/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "sys/fs.hpp"
#include "sys/path_gate.hpp"
#include "sys/reaper.hpp"

namespace qz::sys {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Set up after fork, before exec: only calls that are safe in the child of a threaded process.
[[noreturn]] void start_child(int slave, int report, const char* program, bool search, char* const* argv,
                              char* const* envp, const char* cwd) {
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
  if (slave > 2) ::close(slave);
  // The daemon ignores or handles signals and blocks some on its threads: a shell starts with defaults.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  if (cwd != nullptr) (void)!::chdir(cwd);
  if (search)
    ::execvpe(program, argv, envp);
  else
    ::execve(program, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

Reaper& leftovers() {
  static Reaper reaper;
  return reaper;
}

void signal_group(pid_t pgid, int sig) {
  if (pgid > 1) ::kill(-pgid, sig);
}

// The process groups of session `sid`: the leader's, and those its job control made.
std::vector<pid_t> session_groups(pid_t sid) {
  std::vector<pid_t> out{sid};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): it is then no member.
    auto read = read_file(entry.path() / "stat");
    if (!read.ok()) continue;
    const std::string& stat = *read;
    // pid (comm) state ppid pgrp session ...: comm may hold anything, so fields count from its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state;
    long ppid, pgrp, session;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && pgrp > 1 && std::find(out.begin(), out.end(), pgrp) == out.end())
      out.push_back(static_cast<pid_t>(pgrp));
  }
  return out;
}

void signal_session(pid_t sid, int sig) {
  if (sid <= 1) return;
  for (pid_t g : session_groups(sid)) signal_group(g, sig);
}

}  // namespace

std::variant<PtyChild, PtyFailure> spawn_on_pty(const PtySpawn& spawn) {
  auto opening = [](int e) { return PtyFailure{true, errno_text(e)}; };
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return opening(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return opening(errno);
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return opening(e);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return opening(errno);
  winsize ws{};
  ws.ws_row = spawn.rows;
  ws.ws_col = spawn.cols;
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return opening(errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return opening(errno);

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> env_text;
  env_text.reserve(spawn.env.size());
  for (const auto& [k, v] : spawn.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = spawn.program;
  std::vector<std::string> args = spawn.args;
  std::vector<char*> argv{arg0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = spawn.cwd ? spawn.cwd->string() : std::string();
  const std::string program = find_program(spawn.program);
  const bool search = program.find('/') == std::string::npos;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return PtyFailure{false, errno_text(errno)};
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return PtyFailure{false, errno_text(errno)};
  if (pid == 0)
    start_child(slave.get(), report_write.get(), program.c_str(), search, argv.data(), envp.data(),
                spawn.cwd ? cwd.c_str() : nullptr);
  slave.reset();
  report_write.reset();
  int child_errno = 0;
  ssize_t got;
  do got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return PtyFailure{false, errno_text(child_errno)};
  }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int e = errno;
    signal_group(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return PtyFailure{false, errno_text(e)};
  }
  return PtyChild{std::move(master), std::move(pidfd), pid};
}

bool resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  return ::ioctl(master, TIOCSWINSZ, &ws) == 0;
}

std::optional<pid_t> foreground_group(int master) {
  pid_t g = ::tcgetpgrp(master);
  if (g <= 0) return std::nullopt;
  return g;
}

std::optional<std::uint32_t> exit_code_unreaped(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return 1;  // not ours to wait for any more: count it as gone
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 1;
}

std::uint32_t end_group(pid_t pid, bool hang_up, std::chrono::milliseconds grace) {
  if (hang_up) {
    signal_session(pid, SIGHUP);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!exit_code_unreaped(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The unreaped leader keeps the session's id taken, so this reaches no stranger.
  signal_session(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r == pid && WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return 1;
}

void kill_group_now(pid_t pid) {
  signal_session(pid, SIGKILL);
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  (void)leftovers().adopt(pid);
}

}  // namespace qz::sys
