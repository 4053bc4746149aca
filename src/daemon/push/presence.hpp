#pragma once
// Which chats a client shows on screen: the moment of each chat's last foreground report. A report holds
// for 60 s, for every phone and for Slack; old entries go at the next report. Memory only. One mutex, held
// for one lookup or one change and its pruning.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qz::push {

inline constexpr std::chrono::seconds kPresenceHold{60};

class Presence {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit Presence(Now now = {});

  void set(const std::string& session_id, bool foreground);
  // Reported in the foreground less than 60 s ago.
  bool present(const std::string& session_id) const;

 private:
  std::chrono::steady_clock::time_point now() const;

  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// The process's table, made on first use.
Presence& presence();
// `push.presence`: the process's table.
void set_presence(const std::string& session_id, bool foreground);

}  // namespace qz::push
