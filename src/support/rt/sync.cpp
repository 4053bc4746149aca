#include "support/rt/sync.hpp"

#include <mutex>
#include <vector>

#include "support/rt/detail/wait.hpp"

namespace qz::rt {
namespace detail {

// Mutex: `locked` stays true while the lock is handed from one holder to the next waiter, so nobody can take
// it in between; with waiters queued it is always true.
struct MutexState : std::enable_shared_from_this<MutexState> {
  using Sig = void(error_code, MutexGuard);

  std::mutex m;
  bool locked = false;
  WaitList<Sig> waiters;

  std::optional<MutexGuard> try_lock() {
    {
      std::lock_guard l(m);
      if (locked) return std::nullopt;
      locked = true;
    }
    return MutexGuard(shared_from_this());
  }

  void lock_async(Waiter<Sig> w) {
    {
      std::lock_guard l(m);
      if (locked) {
        hook_cancel(w, shared_from_this());
        waiters.push(std::move(w));
        return;
      }
      locked = true;
    }
    complete(std::move(w), error_code(), MutexGuard(shared_from_this()));
  }

  void unlock() {
    std::optional<Waiter<Sig>> next;
    {
      std::lock_guard l(m);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next.emplace(waiters.pop_front());
    }
    complete(std::move(*next), error_code(), MutexGuard(shared_from_this()));
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m);
      w = waiters.remove(id);
    }
    if (w) complete(std::move(*w), aborted(), MutexGuard());
  }
};

// RwLock: one FIFO queue of readers (tag 0) and writers (tag 1). A newcomer is granted at once only when the
// queue is empty, which is what makes a waiting writer block later readers.
struct RwLockState : std::enable_shared_from_this<RwLockState> {
  using Sig = void(error_code, RwGrant);
  static constexpr std::size_t kReader = 0;
  static constexpr std::size_t kWriter = 1;

  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  WaitList<Sig> waiters;

  bool grantable_locked(std::size_t kind) const {
    if (writer) return false;
    return kind == kReader || readers == 0;
  }

  void take_locked(std::size_t kind) {
    if (kind == kWriter)
      writer = true;
    else
      ++readers;
  }

  // Grants from the head of the queue: a run of readers together, or one writer.
  void grant_locked(std::vector<Waiter<Sig>>& out) {
    while (!waiters.empty() && grantable_locked(waiters.front().tag)) {
      const std::size_t kind = waiters.front().tag;
      take_locked(kind);
      out.push_back(waiters.pop_front());
      if (kind == kWriter) break;
    }
  }

  void finish(std::vector<Waiter<Sig>>& granted) {
    for (auto& w : granted) {
      const bool is_writer = w.tag == kWriter;
      complete(std::move(w), error_code(), RwGrant(shared_from_this(), is_writer));
    }
  }

  std::optional<RwGrant> try_acquire(std::size_t kind) {
    {
      std::lock_guard l(m);
      if (!waiters.empty() || !grantable_locked(kind)) return std::nullopt;
      take_locked(kind);
    }
    return RwGrant(shared_from_this(), kind == kWriter);
  }

  void acquire_async(Waiter<Sig> w) {
    const std::size_t kind = w.tag;
    {
      std::lock_guard l(m);
      if (!waiters.empty() || !grantable_locked(kind)) {
        hook_cancel(w, shared_from_this());
        waiters.push(std::move(w));
        return;
      }
      take_locked(kind);
    }
    complete(std::move(w), error_code(), RwGrant(shared_from_this(), kind == kWriter));
  }

  void release(bool was_writer) {
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      if (was_writer)
        writer = false;
      else
        --readers;
      grant_locked(granted);
    }
    finish(granted);
  }

  // A cancelled writer at the head may have been what held back the readers behind it.
  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      w = waiters.remove(id);
      if (w) grant_locked(granted);
    }
    if (w) complete(std::move(*w), aborted(), RwGrant());
    finish(granted);
  }
};

// Semaphore: FIFO; a waiter's tag is the number of permits it asks for.
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Sig = void(error_code, SemaphorePermit);

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::mutex m;
  std::size_t permits;
  WaitList<Sig> waiters;

  void grant_locked(std::vector<Waiter<Sig>>& out) {
    while (!waiters.empty() && waiters.front().tag <= permits) {
      permits -= waiters.front().tag;
      out.push_back(waiters.pop_front());
    }
  }

  void finish(std::vector<Waiter<Sig>>& granted) {
    for (auto& w : granted) {
      const std::size_t n = w.tag;
      complete(std::move(w), error_code(), SemaphorePermit(shared_from_this(), n));
    }
  }

  std::optional<SemaphorePermit> try_acquire(std::size_t n) {
    {
      std::lock_guard l(m);
      if (!waiters.empty() || permits < n) return std::nullopt;
      permits -= n;
    }
    return SemaphorePermit(shared_from_this(), n);
  }

  void acquire_async(Waiter<Sig> w) {
    const std::size_t n = w.tag;
    {
      std::lock_guard l(m);
      if (!waiters.empty() || permits < n) {
        hook_cancel(w, shared_from_this());
        waiters.push(std::move(w));
        return;
      }
      permits -= n;
    }
    complete(std::move(w), error_code(), SemaphorePermit(shared_from_this(), n));
  }

  void release(std::size_t n) {
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      permits += n;
      grant_locked(granted);
    }
    finish(granted);
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      w = waiters.remove(id);
      if (w) grant_locked(granted);
    }
    if (w) complete(std::move(*w), aborted(), SemaphorePermit());
    finish(granted);
  }

  void abort_all() {
    std::list<Waiter<Sig>> all;
    {
      std::lock_guard l(m);
      all = waiters.take_all();
    }
    for (auto& w : all) complete(std::move(w), aborted(), SemaphorePermit());
  }
};

struct NotifyState : std::enable_shared_from_this<NotifyState> {
  using Sig = void(error_code);

  std::mutex m;
  bool permit = false;
  WaitList<Sig> waiters;

  bool try_take() {
    std::lock_guard l(m);
    return std::exchange(permit, false);
  }

  void wait_async(Waiter<Sig> w) {
    {
      std::lock_guard l(m);
      if (!std::exchange(permit, false)) {
        hook_cancel(w, shared_from_this());
        waiters.push(std::move(w));
        return;
      }
    }
    complete(std::move(w), error_code());
  }

  void notify_one() {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m);
      if (waiters.empty()) {
        permit = true;
        return;
      }
      w.emplace(waiters.pop_front());
    }
    complete(std::move(*w), error_code());
  }

  void notify_all(error_code ec) {
    std::list<Waiter<Sig>> all;
    {
      std::lock_guard l(m);
      all = waiters.take_all();
    }
    for (auto& w : all) complete(std::move(w), ec);
  }

  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    {
      std::lock_guard l(m);
      w = waiters.remove(id);
    }
    if (w) complete(std::move(*w), aborted());
  }
};

namespace {

awaitable<MutexGuard> lock_mutex(std::shared_ptr<MutexState> st) {
  if (auto g = st->try_lock()) co_return std::move(*g);
  auto op = wait_on<MutexState::Sig>(st, &MutexState::lock_async);
  MutexGuard g = co_await std::move(op);
  co_return g;
}

awaitable<RwGrant> acquire_rw(std::shared_ptr<RwLockState> st, std::size_t kind) {
  if (auto g = st->try_acquire(kind)) co_return std::move(*g);
  auto op = wait_on<RwLockState::Sig>(st, &RwLockState::acquire_async, kind);
  RwGrant g = co_await std::move(op);
  co_return g;
}

awaitable<ReadGuard> read_lock(std::shared_ptr<RwLockState> st) {
  auto op = acquire_rw(std::move(st), RwLockState::kReader);
  RwGrant g = co_await std::move(op);
  co_return ReadGuard(std::move(g));
}

awaitable<WriteGuard> write_lock(std::shared_ptr<RwLockState> st) {
  auto op = acquire_rw(std::move(st), RwLockState::kWriter);
  RwGrant g = co_await std::move(op);
  co_return WriteGuard(std::move(g));
}

awaitable<SemaphorePermit> acquire_permits(std::shared_ptr<SemaphoreState> st, std::size_t n) {
  if (auto p = st->try_acquire(n)) co_return std::move(*p);
  auto op = wait_on<SemaphoreState::Sig>(st, &SemaphoreState::acquire_async, n);
  SemaphorePermit p = co_await std::move(op);
  co_return p;
}

awaitable<void> wait_notified(std::shared_ptr<NotifyState> st) {
  if (st->try_take()) co_return;
  auto op = wait_on<NotifyState::Sig>(st, &NotifyState::wait_async);
  co_await std::move(op);
}

}  // namespace
}  // namespace detail

// ---- Mutex

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    st_ = std::move(other.st_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  if (auto st = std::move(st_)) st->unlock();
}

Mutex::Mutex() : st_(std::make_shared<detail::MutexState>()) {}
Mutex::~Mutex() = default;
awaitable<MutexGuard> Mutex::lock() { return detail::lock_mutex(st_); }
std::optional<MutexGuard> Mutex::try_lock() { return st_->try_lock(); }

// ---- RwLock

RwGrant& RwGrant::operator=(RwGrant&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
    writer_ = other.writer_;
  }
  return *this;
}

RwGrant::~RwGrant() { release(); }

void RwGrant::release() {
  if (auto st = std::move(st_)) st->release(writer_);
}

RwLock::RwLock() : st_(std::make_shared<detail::RwLockState>()) {}
RwLock::~RwLock() = default;
awaitable<ReadGuard> RwLock::read() { return detail::read_lock(st_); }
awaitable<WriteGuard> RwLock::write() { return detail::write_lock(st_); }

std::optional<ReadGuard> RwLock::try_read() {
  auto g = st_->try_acquire(detail::RwLockState::kReader);
  if (!g) return std::nullopt;
  return ReadGuard(std::move(*g));
}

std::optional<WriteGuard> RwLock::try_write() {
  auto g = st_->try_acquire(detail::RwLockState::kWriter);
  if (!g) return std::nullopt;
  return WriteGuard(std::move(*g));
}

// ---- Semaphore

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
    count_ = other.count_;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (auto st = std::move(st_)) st->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() { st_->abort_all(); }
awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) { return detail::acquire_permits(st_, n); }
std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) { return st_->try_acquire(n); }
void Semaphore::add_permits(std::size_t n) { st_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard l(st_->m);
  return st_->permits;
}

// ---- Notify

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() { st_->notify_all(detail::aborted()); }
awaitable<void> Notify::notified() { return detail::wait_notified(st_); }
void Notify::notify_one() { st_->notify_one(); }
void Notify::notify_waiters() { st_->notify_all(detail::error_code()); }

}  // namespace qz::rt
