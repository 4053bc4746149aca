#include "daemon/engine/chats/prompt_marks.hpp"

namespace qz::engine {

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

bool PromptMarks::within(std::string_view session_id, std::uint64_t now_ms, std::uint64_t window_ms) {
  std::lock_guard g(mutex_);
  auto it = marks_.find(session_id);
  if (it == marks_.end()) return false;
  const std::uint64_t elapsed = now_ms > it->second ? now_ms - it->second : 0;
  if (elapsed < window_ms) return true;
  marks_.erase(it);
  return false;
}

}  // namespace qz::engine
