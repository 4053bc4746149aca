#pragma once
// The table of loaded chats, and the ids of chats being made. One mutex, held only for the
// copy-or-update sections below; callers work on the copies.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::engine {

class DaemonSession;
using SessionPtr = std::shared_ptr<DaemonSession>;

class SessionTable {
 public:
  // The loaded chat, or null.
  SessionPtr find(std::string_view id) const;
  // Copies of the table's entries, in id order.
  std::vector<std::pair<std::string, SessionPtr>> entries() const;
  std::vector<SessionPtr> chats() const;
  // The loaded chats in id order, shared until the table changes: callers that look often share one copy.
  std::shared_ptr<const std::vector<SessionPtr>> snapshot() const;
  std::size_t size() const;

  // Loads or replaces a chat.
  void put(const std::string& id, SessionPtr session);
  // put of each, in one step: sorted first, each goes in beside the one before instead of being searched
  // for (a start's thousands of chats).
  void put_each(std::vector<std::pair<std::string, SessionPtr>> chats);
  // Loads the chat unless one is loaded under its id; whether it was.
  bool put_if_absent(const std::string& id, SessionPtr session);
  // Unloads the chat while the table still holds this very one; whether it did.
  bool erase_if_same(std::string_view id, const SessionPtr& session);
  // Runs `install` under the table's lock while the table still holds this very chat, so an archive or
  // delete never overlaps it; whether it ran.
  bool with_current(std::string_view id, const SessionPtr& session, const std::function<void()>& install);
  // Unloads every chat (a daemon that lets go of its chats, as at exit).
  void clear();

  // Reserves an id for a chat being made: refused while a chat of that id is loaded or being made.
  bool reserve(const std::string& id);
  void release(std::string_view id);
  std::size_t reserved_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SessionPtr, std::less<>> chats_;
  std::set<std::string, std::less<>> reserved_;
  mutable std::shared_ptr<const std::vector<SessionPtr>> snapshot_;  // none once the table changed
};

}  // namespace qz::engine
