#pragma once
// The parent-to-children index of the chats the engine holds, built once per version of the session list
// and shared, immutable, by every question about children until that list changes. The slot keeps the
// newest index; its mutex is held only to read or replace it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/session.hpp"

namespace qz::collab {

struct TreeIndex {
  // Every chat held and not archived, by id.
  std::unordered_map<std::string, protocol::session::SessionMeta> chats;
  // Parent handle text -> the ids of the chats that name it, oldest first.
  std::unordered_map<std::string, std::vector<std::string>> children;
};

class TreeIndexSlot {
 public:
  // The index built at `version`, or none.
  std::shared_ptr<const TreeIndex> at(std::uint64_t version) const {
    std::lock_guard l(mutex_);
    return index_ && version_ == version ? index_ : nullptr;
  }
  // Kept unless the slot holds one built at this version or a later one.
  void offer(std::uint64_t version, std::shared_ptr<const TreeIndex> index) {
    std::shared_ptr<const TreeIndex> old;
    std::lock_guard l(mutex_);
    if (index_ && version_ >= version) return;
    old = std::move(index_);
    index_ = std::move(index);
    version_ = version;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const TreeIndex> index_;
};

}  // namespace qz::collab
