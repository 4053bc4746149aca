#include "sys/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
#include "sys/reaper.hpp"
#include "sys/spawn.hpp"

namespace qz::sys {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool usable_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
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

Result<Pty> open_pty(std::uint16_t rows, std::uint16_t cols) {
  auto failed = [](int e) { return Error::from_errno("opening a pty", e); };
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failed(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failed(errno);
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return failed(e);
  if (!resize_pty(master.get(), rows, cols)) return failed(errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failed(errno);
  return Pty{std::move(master), name};
}

std::variant<PtyChild, PtyFailure> spawn_on_pty(const PtySpawn& spawn) {
  auto pty = open_pty(spawn.rows, spawn.cols);
  if (!pty) return PtyFailure{true, errno_text(pty.error().os_error())};

  Spawn spec;
  spec.program = spawn.program;
  spec.args = spawn.args;
  std::vector<std::string> env;
  env.reserve(spawn.env.size());
  for (const auto& [k, v] : spawn.env) env.push_back(k + "=" + v);
  spec.env = std::move(env);
  // A folder that is gone or shut leaves the shell in ours rather than failing the start.
  if (spawn.cwd && usable_folder(*spawn.cwd)) spec.cwd = *spawn.cwd;
  spec.in = spec.out = spec.err = Stdio::terminal();
  spec.terminal = pty->terminal;
  spec.group = Group::session;
  // The daemon ignores or handles signals and blocks some on its threads: a shell starts with defaults.
  spec.default_signals = true;
  auto started = sys::spawn(spec);
  if (!started) return PtyFailure{false, errno_text(started.error().os_error())};
  const pid_t pid = started->pid;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int e = errno;
    signal_group(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return PtyFailure{false, errno_text(e)};
  }
  return PtyChild{std::move(pty->master), std::move(pidfd), pid};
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
