#pragma once
// What the usage-limit rules remember between events: each chat's carry from an automatic "continue" to
// the event that settles it, and the chats handed to the account failover. Each with its own mutex, held
// for one step.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/engine/limits/rules.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class LimitCarries {
 public:
  std::optional<limits::LimitCarry> find(std::string_view session_id) const;
  // Removes and answers the chat's carry.
  std::optional<limits::LimitCarry> take(std::string_view session_id);
  void set(const std::string& session_id, limits::LimitCarry carry);
  // When the next user message is the echo of our own "continue": clears that mark and answers true.
  bool settle_echo(std::string_view session_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, limits::LimitCarry, std::less<>> carries_;
};

class FailoverQueue {
 public:
  void push(std::string session_id);
  std::deque<std::string> take_all();
  // Ends at the next push (or at once for a push nobody waited for yet).
  rt::awaitable<void> pushed() { return wake_.notified(); }

 private:
  std::mutex mutex_;
  std::deque<std::string> queue_;
  rt::Notify wake_;
};

}  // namespace qz::engine
