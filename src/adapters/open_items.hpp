#pragma once
// The items a harness has started and not completed, each as it stands with what streamed into it, so that
// a turn or a harness that ends without completing them still completes them in the transcript. Not
// thread-safe: the adapter keeps it under its chat lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/items.hpp"

namespace qz::adapters {

class OpenItems {
 public:
  OpenItems() = default;
  OpenItems(const OpenItems&) = delete;
  OpenItems& operator=(const OpenItems&) = delete;

  // An item announced as started in `turn` (empty: outside any turn). Started again, it keeps its turn and
  // takes the new payload.
  void started(std::string_view id, const std::string& turn, protocol::items::ItemPayload payload);
  // What streamed into an open item; nothing for any other.
  void delta(std::string_view id, const protocol::items::ItemDelta& delta);
  // The same for a piece of text (`output`: of a command's or a tool's output), copied only for an open item.
  void delta(std::string_view id, bool output, std::string_view piece);
  // The item completed: it is no longer open.
  void completed(std::string_view id);
  bool empty() const { return items_.empty(); }

  // The `item_completed` events of the open items of `turn` (of every open item when none), oldest first,
  // which are then no longer open: each as it stands, a tool call marked failed and a file change not
  // applied, since their harness will never finish them.
  std::vector<protocol::events::ItemCompleted> end(const std::optional<std::string>& turn = std::nullopt);

 private:
  struct Open {
    std::string turn;
    protocol::items::ItemPayload payload;
    std::uint64_t order = 0;
  };
  using Items = std::map<std::string, Open, std::less<>>;
  // The open item `id` names; null for none.
  Items::value_type* find(std::string_view id);

  Items items_;
  // The item the last delta went to, while it is open: an item's deltas come in a row.
  Items::value_type* last_ = nullptr;
  std::uint64_t next_ = 0;
};

}  // namespace qz::adapters
