#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "adapters/proc/proc.hpp"
#include "support/rt/rt.hpp"
#include "sys/process.hpp"

namespace qz::adapters::proc {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kPollStep{10};

Error wait_error(int err) { return Error::from_errno("waiting for the harness process", err); }

// Completes when `fd` is readable: a pidfd is once its process has exited. The descriptor is closed here,
// also when the task is dropped before it ran (a deadline that has already passed).
rt::awaitable<Result<void>> readable(sys::Fd fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(fd.get(), ec);
  if (ec) co_return wait_error(ec.value());
  fd.release();
  auto [wait_ec] =
      co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
  if (wait_ec) co_return wait_error(wait_ec.value());
  co_return ok();
}

rt::awaitable<void> shutdown_group(int pgid, std::shared_ptr<GuardedChild> child, std::chrono::milliseconds grace) {
  // The group may be gone already; a pgid of 1 or less is never signalled.
  sys::signal_group_by_name(pgid, "TERM");
  auto hold = co_await child->lock.lock();
  auto exited = co_await child->process.wait_for(grace);
  // Also once the leader has gone: a member that ignores SIGTERM (a server a tool started) must not outlive
  // the chat.
  sys::signal_group_by_name(pgid, "KILL");
  if (!exited || *exited) co_return;
  auto reaped = co_await child->process.wait();
  (void)reaped;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  // pidfds are close-on-exec by definition. Called through syscall: glibc 2.36's header lacks C linkage.
  // Without pidfds (old kernels) waiting falls back to polling.
#ifdef SYS_pidfd_open
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
}

ChildProcess::~ChildProcess() = default;

Result<bool> ChildProcess::try_reap() {
  if (status_) return true;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return wait_error(errno);
  }
}

rt::awaitable<Result<bool>> ChildProcess::wait_until(rt::Clock::time_point deadline) {
  for (;;) {
    auto done = try_reap();
    if (!done || *done) co_return done;
    const auto now = rt::Clock::now();
    if (now >= deadline) co_return false;
    // Each wait watches its own duplicate, which the descriptor object closes; pidfd_ stays ours.
    auto fd = pidfd_ ? pidfd_.duplicate() : Result<sys::Fd>(sys::Fd());
    if (!fd || !fd.value()) {
      co_await rt::sleep_until(std::min(deadline, now + kPollStep));
      continue;
    }
    auto woke = co_await rt::with_timeout(deadline - now, readable(std::move(fd).value()));
    if (woke && !woke.value()) co_return std::move(woke.value()).error();
  }
}

rt::awaitable<Result<bool>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(rt::deadline_after(rt::saturate(timeout)));
}

rt::awaitable<Result<void>> ChildProcess::wait() {
  auto done = co_await wait_until(rt::Clock::time_point::max());
  if (!done) co_return std::move(done).error();
  co_return ok();
}

rt::awaitable<void> ProcGuard::shutdown(std::shared_ptr<GuardedChild> child, std::chrono::milliseconds grace) const {
  // Not a coroutine itself: the task must not keep a pointer to this guard.
  return shutdown_group(static_cast<int>(pgid), std::move(child), grace);
}

}  // namespace qz::adapters::proc
