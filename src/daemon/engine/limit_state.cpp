/*
 * Holds in memory, by session id, what limit handling must remember between events, each class
 * under its own mutex. A carry is set, may have its echo mark settled once, and is then taken out;
 * queued chats are drained in one batch after a wake-up. None of this is written to disk, so a
 * restart begins empty.
 */
#include "daemon/engine/limit_state.hpp"

#include <utility>

namespace qz::engine {

std::optional<limits::LimitCarry> LimitCarries::find(std::string_view session_id) const {
  std::lock_guard g(mutex_);
  auto it = carries_.find(session_id);
  if (it == carries_.end()) return std::nullopt;
  return it->second;
}

std::optional<limits::LimitCarry> LimitCarries::take(std::string_view session_id) {
  std::lock_guard g(mutex_);
  auto it = carries_.find(session_id);
  if (it == carries_.end()) return std::nullopt;
  limits::LimitCarry out = it->second;
  carries_.erase(it);
  return out;
}

void LimitCarries::set(const std::string& session_id, limits::LimitCarry carry) {
  std::lock_guard g(mutex_);
  carries_.insert_or_assign(session_id, carry);
}

bool LimitCarries::settle_echo(std::string_view session_id) {
  std::lock_guard g(mutex_);
  auto it = carries_.find(session_id);
  if (it == carries_.end() || !it->second.echo_pending) return false;
  it->second.echo_pending = false;
  return true;
}

void FailoverQueue::push(std::string session_id) {
  {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(session_id));
  }
  wake_.notify_one();
}

std::deque<std::string> FailoverQueue::take_all() {
  std::deque<std::string> out;
  std::lock_guard g(mutex_);
  out.swap(queue_);
  return out;
}

void PromptMarks::mark(const std::string& session_id, std::uint64_t at_ms) {
  std::lock_guard g(mutex_);
  marks_.insert_or_assign(session_id, at_ms);
}

void PromptMarks::forget(std::string_view session_id) {
  std::lock_guard g(mutex_);
  if (auto it = marks_.find(session_id); it != marks_.end()) marks_.erase(it);
}

bool PromptMarks::contains(std::string_view session_id) const {
  std::lock_guard g(mutex_);
  return marks_.contains(session_id);
}

// A mark set at 1000 with a window of 500 still counts at 1499; at 1500 it does not and is erased.
bool PromptMarks::within(std::string_view session_id, std::uint64_t now_ms, std::uint64_t window_ms) {
  std::lock_guard g(mutex_);
  auto it = marks_.find(session_id);
  if (it == marks_.end()) return false;
  // A clock that stepped back counts as no time passed, where the plain unsigned difference would
  // wrap to a huge one.
  const std::uint64_t elapsed = now_ms > it->second ? now_ms - it->second : 0;
  if (elapsed < window_ms) return true;
  marks_.erase(it);
  return false;
}

}  // namespace qz::engine
