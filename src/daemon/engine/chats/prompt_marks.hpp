#pragma once
// When each chat was last prompted, for collaboration delivery; its mutex is held for one step.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qz::engine {

// Collaboration delivery's prompt marks: when each chat was last prompted (ms).
class PromptMarks {
 public:
  void mark(const std::string& session_id, std::uint64_t at_ms);
  void forget(std::string_view session_id);
  bool contains(std::string_view session_id) const;
  // Whether the chat was prompted less than `window_ms` before `now_ms` (a mark in the future counts as
  // now); an older mark is dropped under the same lock.
  bool within(std::string_view session_id, std::uint64_t now_ms, std::uint64_t window_ms);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> marks_;
};

}  // namespace qz::engine
