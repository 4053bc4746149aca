#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "adapters/proc/proc.hpp"
#include "sys/process.hpp"

namespace qz::adapters::proc {

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  // pidfds are close-on-exec by definition. Called through syscall: glibc 2.36's header lacks C linkage.
  // Without pidfds (old kernels) waiting falls back to polling.
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<bool> ChildProcess::reap(bool block) {
  if (status_) return true;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = st;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return Error::from_errno("waiting for the harness process", errno);
  }
}

Result<bool> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto done = reap(false);
    if (!done || *done) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (n < 0 && errno != EINTR) return Error::from_errno("waiting for the harness process", errno);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<void> ChildProcess::wait() {
  auto done = reap(true);
  if (!done) return std::move(done).error();
  return ok();
}

void ProcGuard::shutdown(std::mutex& lock, ChildProcess& child, std::chrono::milliseconds grace) const {
  // The group may be gone already; a pgid of 1 or less is never signalled.
  sys::signal_group_by_name(static_cast<int>(pgid), "TERM");
  std::lock_guard hold(lock);
  auto exited = child.wait_for(grace);
  if (!exited || *exited) return;
  sys::signal_group_by_name(static_cast<int>(pgid), "KILL");
  (void)child.wait();
}

}  // namespace qz::adapters::proc
