/*
 * Maps ids to loaded chats under one mutex and hands out shared pointers, so a chat found here
 * outlives its removal from the table. A list of all chats is built on demand and dropped by
 * whatever changes the map. Ids of chats being made sit in a separate set, checked together with
 * the map.
 */
#include "daemon/engine/base/session_table.hpp"

#include <algorithm>
#include <iterator>

namespace qz::engine {

SessionPtr SessionTable::find(std::string_view id) const {
  std::lock_guard g(mutex_);
  auto it = chats_.find(id);
  return it == chats_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, SessionPtr>> SessionTable::entries() const {
  std::lock_guard g(mutex_);
  return {chats_.begin(), chats_.end()};
}

std::vector<SessionPtr> SessionTable::chats() const {
  std::vector<SessionPtr> out;
  std::lock_guard g(mutex_);
  out.reserve(chats_.size());
  for (const auto& [id, s] : chats_) out.push_back(s);
  return out;
}

std::shared_ptr<const std::vector<SessionPtr>> SessionTable::snapshot() const {
  std::lock_guard g(mutex_);
  // A change to the table lets go of this vector instead of editing it, so a caller still holding
  // it keeps a consistent older list.
  if (!snapshot_) {
    auto made = std::make_shared<std::vector<SessionPtr>>();
    made->reserve(chats_.size());
    for (const auto& [id, s] : chats_) made->push_back(s);
    snapshot_ = std::move(made);
  }
  return snapshot_;
}

std::size_t SessionTable::size() const {
  std::lock_guard g(mutex_);
  return chats_.size();
}

void SessionTable::put(const std::string& id, SessionPtr session) {
  // Declared before the guard, so it is destroyed after the unlock: letting go of the last
  // reference to a list, and perhaps to chats in it, then happens outside the lock.
  std::shared_ptr<const std::vector<SessionPtr>> stale;
  std::lock_guard g(mutex_);
  stale = std::move(snapshot_);
  chats_.insert_or_assign(id, std::move(session));
}

void SessionTable::put_each(std::vector<std::pair<std::string, SessionPtr>> chats) {
  // Stable: of two with one id the later wins, as with put one after the other.
  std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::shared_ptr<const std::vector<SessionPtr>> stale;
  std::lock_guard g(mutex_);
  stale = std::move(snapshot_);
  auto hint = chats_.end();
  // The hint is the place just after the previous entry, where the next id in order belongs if no
  // loaded id lies between.
  for (auto& [id, session] : chats) hint = std::next(chats_.insert_or_assign(hint, std::move(id), std::move(session)));
}

bool SessionTable::put_if_absent(const std::string& id, SessionPtr session) {
  std::shared_ptr<const std::vector<SessionPtr>> stale;
  std::lock_guard g(mutex_);
  // A refused insert leaves the map as it was, so the shared list stays valid.
  if (!chats_.try_emplace(id, std::move(session)).second) return false;
  stale = std::move(snapshot_);
  return true;
}

bool SessionTable::erase_if_same(std::string_view id, const SessionPtr& session) {
  std::shared_ptr<const std::vector<SessionPtr>> stale;
  std::lock_guard g(mutex_);
  auto at = chats_.find(id);
  // Compares the pointer, not just the id: a chat loaded since under the same id is left alone.
  if (at == chats_.end() || at->second != session) return false;
  chats_.erase(at);
  stale = std::move(snapshot_);
  return true;
}

bool SessionTable::with_current(std::string_view id, const SessionPtr& session, const std::function<void()>& install) {
  std::lock_guard g(mutex_);
  auto at = chats_.find(id);
  if (at == chats_.end() || at->second != session) return false;
  // `install` must not call back into this table, whose mutex is not recursive.
  install();
  return true;
}

void SessionTable::clear() {
  std::map<std::string, SessionPtr, std::less<>> gone;
  std::shared_ptr<const std::vector<SessionPtr>> stale;
  {
    std::lock_guard g(mutex_);
    // Swapped out so that chats whose last reference was here are destroyed after the unlock.
    // Reserved ids stay.
    gone.swap(chats_);
    stale = std::move(snapshot_);
  }
}

bool SessionTable::reserve(const std::string& id) {
  std::lock_guard g(mutex_);
  // Both lookups and the insert share one lock hold, so two callers can't both get the id. Loading
  // the chat doesn't end the reservation; release() does.
  if (chats_.contains(id) || reserved_.contains(id)) return false;
  reserved_.insert(id);
  return true;
}

void SessionTable::release(std::string_view id) {
  std::lock_guard g(mutex_);
  if (auto at = reserved_.find(id); at != reserved_.end()) reserved_.erase(at);
}

std::size_t SessionTable::reserved_count() const {
  std::lock_guard g(mutex_);
  return reserved_.size();
}

}  // namespace qz::engine
