#include "adapters/open_items.hpp"

#include <algorithm>

namespace qz::adapters {

namespace it = protocol::items;

void OpenItems::started(std::string_view id, const std::string& turn, it::ItemPayload payload) {
  if (auto found = items_.find(id); found != items_.end()) {
    found->second.payload = std::move(payload);
    return;
  }
  items_.emplace(std::string(id), Open{turn, std::move(payload), next_++});
}

OpenItems::Items::value_type* OpenItems::find(std::string_view id) {
  if (items_.empty()) return nullptr;
  if (last_ != nullptr && last_->first == id) return last_;
  auto found = items_.find(id);
  if (found == items_.end()) return nullptr;
  last_ = &*found;
  return last_;
}

void OpenItems::delta(std::string_view id, const it::ItemDelta& delta) {
  if (auto* item = find(id)) it::apply_delta(item->second.payload, delta);
}

void OpenItems::delta(std::string_view id, bool output, std::string_view piece) {
  if (auto* item = find(id)) it::apply_delta(item->second.payload, output, piece);
}

void OpenItems::completed(std::string_view id) {
  if (items_.empty()) return;
  if (auto found = items_.find(id); found != items_.end()) {
    if (&*found == last_) last_ = nullptr;
    items_.erase(found);
  }
}

std::vector<protocol::events::ItemCompleted> OpenItems::end(const std::optional<std::string>& turn) {
  std::vector<std::pair<std::uint64_t, protocol::events::ItemCompleted>> ended;
  last_ = nullptr;
  for (auto i = items_.begin(); i != items_.end();) {
    if (turn && i->second.turn != *turn) {
      ++i;
      continue;
    }
    it::ItemPayload payload = std::move(i->second.payload);
    if (auto* call = std::get_if<it::ToolCall>(&payload)) {
      if (!call->presentation) call->presentation.emplace();
      call->presentation->failed = true;
    } else if (auto* change = std::get_if<it::FileChange>(&payload)) {
      change->applied = false;
    }
    ended.emplace_back(i->second.order, protocol::events::ItemCompleted{i->first, std::move(payload)});
    i = items_.erase(i);
  }
  std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<protocol::events::ItemCompleted> out;
  out.reserve(ended.size());
  for (auto& e : ended) out.push_back(std::move(e.second));
  return out;
}

}  // namespace qz::adapters
