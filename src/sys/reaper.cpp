#include "sys/reaper.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/rt/detail/core.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

namespace {

// Without pidfds (kernels before 5.3) children are polled at this step.
constexpr int kPollStepMs = 1000;

struct Adopted {
  pid_t pid;
  Fd pidfd;  // invalid without pidfds
};

// True once `pid` is reaped or is no child of ours any more.
bool try_reap(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    return true;
  }
}

}  // namespace

struct Reaper::State {
  mutable std::mutex m;
  std::vector<Adopted> children;  // under m
  bool stopped = false;           // under m
  Fd wake;                        // eventfd: a child was adopted, or stop
  std::thread thread;

  void run() {
    ::pthread_setname_np(::pthread_self(), "reaper");
    std::vector<pollfd> pfds;
    for (;;) {
      bool polling = false;
      pfds.clear();
      pfds.push_back({wake.get(), POLLIN, 0});
      {
        std::lock_guard l(m);
        if (stopped) return;
        for (auto& c : children) {
          if (c.pidfd) pfds.push_back({c.pidfd.get(), POLLIN, 0});
          else polling = true;
        }
      }
      int n = ::poll(pfds.data(), pfds.size(), polling ? kPollStepMs : -1);
      if (n < 0 && errno != EINTR) {
        // Nothing sensible to wait on: fall back to the polling step rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
      }
      if (pfds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake.get(), &count, sizeof count);
      }
      reap_exited();
    }
  }

  // Reaps every exited child; a waitpid with WNOHANG never blocks, so the lock is held throughout.
  void reap_exited() {
    std::vector<Adopted> done;
    {
      std::lock_guard l(m);
      for (std::size_t i = 0; i < children.size();) {
        if (try_reap(children[i].pid)) {
          done.push_back(std::move(children[i]));
          children[i] = std::move(children.back());
          children.pop_back();
        } else {
          ++i;
        }
      }
    }
    // `done` closes its pidfds here, outside the lock.
  }

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake.get(), &one, sizeof one);
  }
};

Reaper::Reaper() : st_(std::make_unique<State>()) {}

Reaper::~Reaper() { stop(); }

Result<void> Reaper::adopt(pid_t pid) {
  // pidfds are close-on-exec by definition. Called through syscall: glibc 2.36's header lacks C linkage.
  Fd pidfd;
#ifdef SYS_pidfd_open
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  std::lock_guard l(st_->m);
  if (st_->stopped) return Error(ErrorKind::closed, "the reaper is stopped");
  if (!st_->thread.joinable()) {
    st_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!st_->wake) return Error::from_errno("creating the reaper's wake-up descriptor", errno);
    try {
      st_->thread = std::thread([st = st_.get()] { st->run(); });
    } catch (const std::system_error& e) { return Error::from_errno("starting the reaper thread", e.code().value()); }
  }
  st_->children.push_back(Adopted{pid, std::move(pidfd)});
  st_->poke();
  return ok();
}

std::size_t Reaper::watching() const {
  std::lock_guard l(st_->m);
  return st_->children.size();
}

void Reaper::stop() {
  {
    std::lock_guard l(st_->m);
    if (st_->stopped) return;
    st_->stopped = true;
    if (!st_->thread.joinable()) return;
    rt::detail::forbid_on_worker("Reaper::stop");
    st_->poke();
  }
  st_->thread.join();
}

}  // namespace qz::sys
