#pragma once
// The permission mode each Claude Code conversation last ran in, by its Claude session id, for as long as
// its owner lives (the daemon's harness families, shared by every Claude Code adapter they make). A resumed
// or forked CLI starts in its default mode whatever its conversation ran in, so a relaunch passes the mode
// kept here. Thread-safe; never waits.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qz::adapters::agents::claude::adapter {

class PermissionModes {
 public:
  std::optional<std::string> find(const std::string& session) const {
    std::lock_guard l(m_);
    auto i = modes_.find(session);
    if (i == modes_.end()) return std::nullopt;
    return i->second;
  }
  void store(const std::string& session, std::string mode) {
    std::lock_guard l(m_);
    modes_.insert_or_assign(session, std::move(mode));
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> modes_;
};

}  // namespace qz::adapters::agents::claude::adapter
