#pragma once
// Async locks and signals: Mutex, RwLock, Semaphore, Notify.
//
// Each keeps its state behind a std::mutex that is never held across a suspension; a waiter is resumed by
// posting to its own executor, and a waiter whose wait is cancelled (abort, with_timeout) leaves the queue
// and gets operation_aborted. Guards and permits release on destruction (so releasing never needs to await)
// and may outlive the object that issued them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "support/rt/detail/made_once.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {

namespace detail {
struct MutexState;
struct RwLockState;
struct SemaphoreState;
struct NotifyState;
}  // namespace detail

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();

  // Unlocks early; the next waiter (if any) gets the lock.
  void unlock();
  bool owns_lock() const { return st_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend struct detail::MutexState;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::MutexState> st_;
};

// A FIFO mutex: the lock is handed to waiters in the order they arrived; a new locker never overtakes a
// waiter.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  // Tasks waiting for the lock now (tests and diagnostics).
  std::size_t waiting() const;

 private:
  // Made by the first lock: many owners are never locked in a run (every loaded chat holds four).
  std::shared_ptr<detail::MutexState> state();
  detail::MadeOnce<detail::MutexState> st_;
};

// Shared by ReadGuard and WriteGuard.
class RwGrant {
 public:
  RwGrant() = default;
  RwGrant(RwGrant&&) noexcept = default;
  RwGrant& operator=(RwGrant&& other) noexcept;
  ~RwGrant();
  void release();
  bool owns_lock() const { return st_ != nullptr; }

 private:
  friend struct detail::RwLockState;
  RwGrant(std::shared_ptr<detail::RwLockState> st, bool writer) : st_(std::move(st)), writer_(writer) {}
  std::shared_ptr<detail::RwLockState> st_;
  bool writer_ = false;
};

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(RwGrant g) : g_(std::move(g)) {}
  void unlock() { g_.release(); }
  bool owns_lock() const { return g_.owns_lock(); }
  explicit operator bool() const { return owns_lock(); }

 private:
  RwGrant g_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(RwGrant g) : g_(std::move(g)) {}
  void unlock() { g_.release(); }
  bool owns_lock() const { return g_.owns_lock(); }
  explicit operator bool() const { return owns_lock(); }

 private:
  RwGrant g_;
};

// A write-preferring reader-writer lock: waiters are served in arrival order, readers at the head of the
// queue together; once a writer waits, readers that arrive later wait behind it, so a stream of readers
// cannot starve writers.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  awaitable<ReadGuard> read();
  awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> st_;
};

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();
  void release();
  std::size_t count() const { return st_ ? count_ : 0; }

 private:
  friend struct detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n) : st_(std::move(st)), count_(n) {}
  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t count_ = 0;
};

// A counting semaphore with FIFO waiters: a large request at the head is not overtaken by smaller ones.
// Destroying it fails its waiters with operation_aborted.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Tasks waiting for permits now (tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

// Wakes tasks. notify_one() wakes the longest waiter, or, when nobody waits, stores one permit that the next
// notified() consumes at once (several notify_one() calls store still only one). notify_waiters() wakes
// everyone waiting now and stores nothing. Destroying it fails its waiters with operation_aborted.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  awaitable<void> notified();
  void notify_one();
  void notify_waiters();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace qz::rt
