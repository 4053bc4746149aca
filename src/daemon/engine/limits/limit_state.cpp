/*
 * Hands a chat's limit state from one event to a later one. Limits sets a carry before it sends
 * "continue", settles the echo mark on the user message and takes the carry when the turn ends.
 * The queue is filled before its wake-up is sent, so a woken reader finds the id.
 */
#include "daemon/engine/limits/limit_state.hpp"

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
  // Only the mark goes; the carry stays, and its attempt count with it.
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
  // The swap empties the queue in one step, so one wake-up can serve several pushes.
  out.swap(queue_);
  return out;
}

}  // namespace qz::engine
