/*
 * Remembers when each chat was last reported in the foreground, and answers whether that report
 * still holds, by a steady clock that tests can replace.
 */
#include "daemon/push/presence.hpp"

#include <utility>

namespace qz::push {

Presence::Presence(Now now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point Presence::now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

void Presence::set(const std::string& session_id, bool foreground) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (foreground) seen_[session_id] = t;
  else seen_.erase(session_id);
  // Pruning happens only on a report, so present() must check the age itself; both treat exactly
  // 60 s as expired.
  std::erase_if(seen_, [&](const auto& entry) { return t - entry.second >= kPresenceHold; });
}

bool Presence::present(const std::string& session_id) const {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = seen_.find(session_id);
  return it != seen_.end() && t - it->second < kPresenceHold;
}

Presence& presence() {
  static Presence table;
  return table;
}

void set_presence(const std::string& session_id, bool foreground) { presence().set(session_id, foreground); }

}  // namespace qz::push
