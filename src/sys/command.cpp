#include "sys/command.hpp"

#include "sys/fd.hpp"
#include "sys/path_gate.hpp"
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

namespace qz::sys {

namespace {

using Clock = std::chrono::steady_clock;

Error os_text(int err) {
  char buf[256];
  return Error(ErrorKind::io, strerror_r(err, buf, sizeof buf));
}

std::vector<std::string> child_env(const Command& cmd) {
  const auto& over = cmd.env;
  std::set<std::string, std::less<>> keys;
  for (const auto& [k, v] : over) keys.insert(k);
  std::vector<std::string> out;
  for (std::string& kv : environment()) {
    std::string_view entry(kv);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && keys.contains(entry.substr(0, eq))) continue;
    if (cmd.drop_inherited && cmd.drop_inherited(entry.substr(0, eq))) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : over) out.push_back(k + "=" + v);
  return out;
}

// `cmd` as the spawner takes it, its streams still to be set.
Spawn spec_of(const Command& cmd) {
  Spawn spec;
  spec.program = cmd.program;
  spec.args = cmd.args;
  spec.env = child_env(cmd);
  spec.cwd = cmd.cwd;
  spec.group = cmd.new_session ? Group::session : Group::inherit;
  return spec;
}

// Writing to a pipe whose reader is gone must give EPIPE, not kill the process: SIGPIPE is blocked on this
// thread for the run, and one raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {}
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

int poll_timeout(std::optional<Clock::time_point> until, std::optional<std::chrono::milliseconds> cap) {
  long ms = -1;
  if (until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count() + 1;
    ms = left < 0 ? 0 : left;
  }
  if (cap && (ms < 0 || cap->count() < ms)) ms = cap->count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

std::atomic<ReadFn>& output_read() {
  static std::atomic<ReadFn> read{[](int fd, void* buf, std::size_t n) -> ssize_t { return ::read(fd, buf, n); }};
  return read;
}

Result<Exited> run_command(const Command& cmd, const std::optional<std::string>& input, const RunLimits& limits) {
  Spawn spec = spec_of(cmd);
  spec.in = input ? Stdio::pipe() : Stdio::null();
  spec.out = cmd.discard_stdout ? Stdio::null() : Stdio::pipe();
  spec.err = Stdio::pipe();
  auto started = spawn(spec);
  if (!started) return os_text(started.error().os_error());
  const pid_t pid = started->pid;
  Fd in_wr = std::move(started->in), out_rd = std::move(started->out), err_rd = std::move(started->err);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (in_wr.get() >= 0) ::fcntl(in_wr.get(), F_SETFL, ::fcntl(in_wr.get(), F_GETFL) | O_NONBLOCK);
  if (input && input->empty()) in_wr.reset();

  SigpipeBlock no_sigpipe;
  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      limits.deadline ? std::optional(start + *limits.deadline) : std::nullopt;
  std::optional<Clock::time_point> drain_until;
  Exited result;
  int status = 0;
  bool exited = false;
  std::size_t written = 0;
  char buf[65536];

  auto kill_child = [&] {
    if (cmd.new_session && pid > 1) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
  };

  for (;;) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        if (limits.drain_after_exit) drain_until = Clock::now() + *limits.drain_after_exit;
      } else if (r < 0 && errno != EINTR) {
        return os_text(errno).context("waiting");
      }
    }
    if (exited && out_rd.get() < 0 && err_rd.get() < 0) break;
    const auto now = Clock::now();
    const bool streams_open = out_rd.get() >= 0 || err_rd.get() >= 0;
    // The deadline holds while the child runs, or, with deadline_only_while_output_open, while output is
    // open: also output that a background process keeps open after the child exited.
    const bool deadline_applies = deadline && (limits.deadline_only_while_output_open ? streams_open : !exited);
    if (deadline_applies && now > *deadline) {
      if (!exited) {
        kill_child();
        reap(pid, status);
      }
      result.timed_out = true;
      break;
    }
    if (exited && drain_until && now > *drain_until) {
      if (cmd.new_session && pid > 1) ::kill(-pid, SIGKILL);
      result.output_cut = true;
      break;
    }

    std::vector<pollfd> pfds;
    if (out_rd.get() >= 0) pfds.push_back({out_rd.get(), POLLIN, 0});
    if (err_rd.get() >= 0) pfds.push_back({err_rd.get(), POLLIN, 0});
    if (in_wr.get() >= 0) pfds.push_back({in_wr.get(), POLLOUT, 0});
    const bool watch_exit = !exited && pidfd.get() >= 0;
    if (watch_exit) pfds.push_back({pidfd.get(), POLLIN, 0});
    if (limits.stop_fd >= 0) pfds.push_back({limits.stop_fd, POLLIN, 0});
    std::optional<std::chrono::milliseconds> cap;
    if (!exited && pidfd.get() < 0) cap = limits.poll;
    std::optional<Clock::time_point> wake = exited ? drain_until : std::nullopt;
    if (deadline_applies && (!wake || *deadline < *wake)) wake = deadline;
    int timeout = poll_timeout(wake, cap);
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_text(errno).context("waiting");
    }
    if (limits.stop_fd >= 0 && pfds.back().revents != 0) {
      if (!exited) {
        kill_child();
        reap(pid, status);
      } else if (cmd.new_session && pid > 1) {
        // What it left running still holds the output open.
        ::kill(-pid, SIGKILL);
      }
      result.stopped = true;
      break;
    }
    for (const auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == pidfd.get() || p.fd == limits.stop_fd) continue;
      if (p.fd == in_wr.get()) {
        ssize_t w = ::write(in_wr.get(), input->data() + written, input->size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) result.input_error = errno;
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || w == 0 || written == input->size()) in_wr.reset();
        continue;
      }
      ssize_t r = output_read().load()(p.fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const int stream = p.fd == out_rd.get() ? 1 : 2;
      if (r < 0 && result.output_error == 0) result.output_error = errno;
      if (r <= 0) {
        (stream == 1 ? out_rd : err_rd).reset();
        if (limits.on_output) limits.on_output(stream, {});
        continue;
      }
      if (limits.on_output) limits.on_output(stream, std::string_view(buf, static_cast<std::size_t>(r)));
      else (stream == 1 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  // The outputs can close before the ended child's stdin shows as broken: input still unwritten then was
  // never read.
  if (in_wr.get() >= 0 && input && written < input->size() && result.input_error == 0) {
    ssize_t w = ::write(in_wr.get(), input->data() + written, input->size() - written);
    if (w < 0) result.input_error = errno != EAGAIN ? errno : EPIPE;
    else if (static_cast<std::size_t>(w) < input->size() - written) result.input_error = EPIPE;
  }
  result.exit_code = !result.timed_out && !result.stopped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  return result;
}

namespace {

std::string ended_text(int exit_code, int signal, bool core_dumped) {
  if (signal == 0) return "exit status: " + std::to_string(exit_code);
  std::string out = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) out += " (SIG" + std::string(abbrev) + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

}  // namespace

std::string exit_status_text(const Exited& done) { return ended_text(done.exit_code, done.signal, done.core_dumped); }

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return ended_text(WEXITSTATUS(status), 0, false);
  if (WIFSIGNALED(status)) return ended_text(-1, WTERMSIG(status), WCOREDUMP(status));
  return "status " + std::to_string(status);
}

Result<PipedChild> PipedChild::start(const Command& cmd) {
  Spawn spec = spec_of(cmd);
  spec.in = Stdio::pipe();
  spec.out = Stdio::pipe();
  auto started = spawn(spec);
  if (!started) return os_text(started.error().os_error());
  PipedChild child;
  child.pid_ = started->pid;
  child.in_ = started->in.release();
  child.out_ = started->out.release();
  return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

PipedChild::~PipedChild() { stop(); }

void PipedChild::stop() noexcept {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    reap(std::exchange(pid_, -1), status);
  }
}

Result<void> PipedChild::write(std::string_view bytes) {
  if (in_ < 0) return os_text(EPIPE);
  SigpipeBlock no_sigpipe;
  while (!bytes.empty()) {
    const ssize_t w = ::write(in_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_text(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<std::string> PipedChild::read_line() {
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return Error(ErrorKind::io, "end of output");
    char buf[4096];
    const ssize_t r = ::read(out_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return os_text(errno);
    if (r == 0) return Error(ErrorKind::io, "end of output");
    buffered_.append(buf, static_cast<std::size_t>(r));
  }
}

}  // namespace qz::sys
