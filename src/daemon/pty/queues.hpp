#pragma once
// The queues between a terminal's plain threads and its task on the async runtime. Each is bounded and
// safe from any thread: the thread side waits on a condition variable, the task side is woken through an
// rt::Notify and never blocks a worker.
//
//   output: output thread -> task. Chunks as read, and once the shell's exit code (never counted against the
//           capacity). push waits while the queue is full; close() by the task wakes it for good.
//   input:  task side (client frames) -> input thread. try_push never waits; room() rings after every take
//           and at close, so a producer waits for it and tries again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/rt/sync.hpp"

namespace qz::pty {

struct OutputItem {
  std::string bytes;
  std::optional<std::uint32_t> exited;  // set: the shell's exit code, and no bytes
};

class OutputQueue {
 public:
  OutputQueue(std::size_t capacity, std::shared_ptr<rt::Notify> wake) : capacity_(capacity), wake_(std::move(wake)) {}

  // Thread side. Waits while full; false once the consumer is gone.
  bool push(std::string chunk) {
    {
      std::unique_lock lock(m_);
      room_.wait(lock, [&] { return closed_ || chunks_ < capacity_; });
      if (closed_) return false;
      ++chunks_;
      items_.push_back(OutputItem{std::move(chunk), std::nullopt});
    }
    wake_->notify_one();
    return true;
  }
  void push_exit(std::uint32_t code) {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      items_.push_back(OutputItem{{}, code});
    }
    wake_->notify_one();
  }
  // Nothing more comes.
  void finish() {
    {
      std::lock_guard lock(m_);
      finished_ = true;
    }
    wake_->notify_one();
  }

  // Task side.
  enum class Pop { item, empty, ended };
  Pop try_pop(OutputItem& out) {
    std::lock_guard lock(m_);
    if (items_.empty()) return finished_ ? Pop::ended : Pop::empty;
    out = std::move(items_.front());
    items_.pop_front();
    if (!out.exited) {
      --chunks_;
      room_.notify_one();
    }
    return Pop::item;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    items_.clear();
    room_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable room_;
  std::deque<OutputItem> items_;
  std::size_t chunks_ = 0;
  const std::size_t capacity_;
  bool closed_ = false;
  bool finished_ = false;
  const std::shared_ptr<rt::Notify> wake_;
};

struct InputItem {
  std::uint64_t attachment = 0;
  std::string bytes;
};

class InputQueue {
 public:
  explicit InputQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Push { sent, full, closed };
  // Never waits; `bytes` is moved from only when sent.
  Push try_push(std::uint64_t attachment, std::string& bytes) {
    {
      std::lock_guard lock(m_);
      if (closed_) return Push::closed;
      if (items_.size() >= capacity_) return Push::full;
      items_.push_back(InputItem{attachment, std::move(bytes)});
    }
    ready_.notify_one();
    return Push::sent;
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  // Rings after every take and at close.
  rt::Notify& room() { return room_; }

  // Thread side: the next item; none once closed.
  std::optional<InputItem> pop() {
    std::optional<InputItem> out;
    {
      std::unique_lock lock(m_);
      ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (closed_) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    ring();
    return out;
  }
  // Pushes fail from now on; what is queued is dropped and the thread wakes.
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
    ring();
  }

 private:
  // Everyone waiting now, and a permit for one who is about to wait.
  void ring() {
    room_.notify_waiters();
    room_.notify_one();
  }

  std::mutex m_;
  std::condition_variable ready_;
  std::deque<InputItem> items_;
  const std::size_t capacity_;
  bool closed_ = false;
  rt::Notify room_;
};

}  // namespace qz::pty
