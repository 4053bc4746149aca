#include "support/rt/sync.hpp"

#include <mutex>
#include <vector>

#include "support/rt/detail/made_once.hpp"
#include "support/rt/detail/wait.hpp"

namespace qz::rt {
namespace detail {

// The waiting machinery that Mutex, RwLock and Semaphore share: one FIFO queue of requests, each for an
// amount (the waiter's tag). Derived decides whether a request can be granted now (grantable_locked), records
// a grant (take_locked) and makes the guard that gives it back (grant). A newcomer is granted at once only
// when nobody waits, and a release grants from the head of the queue while the head fits, so requests are
// served in arrival order and a large one at the head is never overtaken.
template <class Derived, class G>
struct GrantQueue : std::enable_shared_from_this<Derived> {
  using Guard = G;
  using Sig = void(error_code, Guard);

  std::mutex m;
  WaitList<Sig> waiters;

  std::optional<Guard> try_acquire(std::size_t tag) {
    {
      std::lock_guard l(m);
      if (!waiters.empty() || !self().grantable_locked(tag)) return std::nullopt;
      self().take_locked(tag);
    }
    return self().grant(tag);
  }

  void acquire_async(Waiter<Sig> w) {
    {
      std::lock_guard l(m);
      if (!waiters.empty() || !self().grantable_locked(w.tag)) {
        hook_cancel(w, this->shared_from_this());
        waiters.push(std::move(w));
        return;
      }
      self().take_locked(w.tag);
    }
    const std::size_t tag = w.tag;
    complete(std::move(w), error_code(), self().grant(tag));
  }

  // Gives back what `give_back` undoes (under the lock), then serves the queue.
  template <class F>
  void release(F give_back) {
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      give_back();
      grant_locked(granted);
    }
    finish(granted);
  }

  // A cancelled head request may have been what held back the ones behind it.
  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<Sig>> w;
    std::vector<Waiter<Sig>> granted;
    {
      std::lock_guard l(m);
      w = waiters.remove(id);
      if (w) grant_locked(granted);
    }
    if (w) complete(std::move(*w), aborted(), Guard());
    finish(granted);
  }

  void abort_all() {
    std::list<Waiter<Sig>> all;
    {
      std::lock_guard l(m);
      all = waiters.take_all();
    }
    for (auto& w : all) complete(std::move(w), aborted(), Guard());
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  void grant_locked(std::vector<Waiter<Sig>>& out) {
    while (!waiters.empty() && self().grantable_locked(waiters.front().tag)) {
      self().take_locked(waiters.front().tag);
      out.push_back(waiters.pop_front());
    }
  }

  void finish(std::vector<Waiter<Sig>>& granted) {
    for (auto& w : granted) {
      const std::size_t tag = w.tag;
      complete(std::move(w), error_code(), self().grant(tag));
    }
  }
};

// Mutex: `locked` stays true while the lock passes from its holder to the next waiter, so nobody can take it
// in between.
struct MutexState : GrantQueue<MutexState, MutexGuard> {
  bool locked = false;

  bool grantable_locked(std::size_t) const { return !locked; }
  void take_locked(std::size_t) { locked = true; }
  MutexGuard grant(std::size_t) { return MutexGuard(shared_from_this()); }
  void unlock() {
    release([this] { locked = false; });
  }
};

// RwLock: readers (tag 0) and writers (tag 1) in one queue; a run of readers at the head is granted
// together. Because newcomers queue behind any waiter, a waiting writer keeps later readers out.
struct RwLockState : GrantQueue<RwLockState, RwGrant> {
  static constexpr std::size_t kReader = 0;
  static constexpr std::size_t kWriter = 1;

  std::size_t readers = 0;
  bool writer = false;

  bool grantable_locked(std::size_t kind) const { return !writer && (kind == kReader || readers == 0); }
  void take_locked(std::size_t kind) {
    if (kind == kWriter) writer = true;
    else ++readers;
  }
  RwGrant grant(std::size_t kind) { return RwGrant(shared_from_this(), kind == kWriter); }
  void unlock(bool was_writer) {
    release([this, was_writer] {
      if (was_writer) writer = false;
      else --readers;
    });
  }
};

// Semaphore: the tag is the number of permits asked for.
struct SemaphoreState : GrantQueue<SemaphoreState, SemaphorePermit> {
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::size_t permits;

  bool grantable_locked(std::size_t n) const { return permits >= n; }
  void take_locked(std::size_t n) { permits -= n; }
  SemaphorePermit grant(std::size_t n) { return SemaphorePermit(shared_from_this(), n); }
  void give(std::size_t n) {
    release([this, n] { permits += n; });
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

template <class State>
awaitable<typename State::Guard> acquire(std::shared_ptr<State> st, std::size_t tag) {
  if (auto g = st->try_acquire(tag)) co_return std::move(*g);
  auto op = wait_on<typename State::Sig>(st, &State::acquire_async, tag);
  typename State::Guard g = co_await std::move(op);
  co_return g;
}

awaitable<ReadGuard> read_lock(std::shared_ptr<RwLockState> st) {
  auto op = acquire(std::move(st), RwLockState::kReader);
  RwGrant g = co_await std::move(op);
  co_return ReadGuard(std::move(g));
}

awaitable<WriteGuard> write_lock(std::shared_ptr<RwLockState> st) {
  auto op = acquire(std::move(st), RwLockState::kWriter);
  RwGrant g = co_await std::move(op);
  co_return WriteGuard(std::move(g));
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

Mutex::Mutex() = default;
Mutex::~Mutex() = default;

std::shared_ptr<detail::MutexState> Mutex::state() { return st_.get(); }

awaitable<MutexGuard> Mutex::lock() { return detail::acquire(state(), 1); }
std::optional<MutexGuard> Mutex::try_lock() { return state()->try_acquire(1); }

std::size_t Mutex::waiting() const {
  auto st = st_.peek();
  if (!st) return 0;
  std::lock_guard l(st->m);
  return st->waiters.size();
}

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
  if (auto st = std::move(st_)) st->unlock(writer_);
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
  if (auto st = std::move(st_)) st->give(count_);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() { st_->abort_all(); }
awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) { return detail::acquire(st_, n); }
std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) { return st_->try_acquire(n); }
void Semaphore::add_permits(std::size_t n) { st_->give(n); }

std::size_t Semaphore::available() const {
  std::lock_guard l(st_->m);
  return st_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard l(st_->m);
  return st_->waiters.size();
}

// ---- Notify

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() { st_->notify_all(detail::aborted()); }
awaitable<void> Notify::notified() { return detail::wait_notified(st_); }
void Notify::notify_one() { st_->notify_one(); }
void Notify::notify_waiters() { st_->notify_all(detail::error_code()); }

}  // namespace qz::rt
