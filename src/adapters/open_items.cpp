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

void OpenItems::delta(std::string_view id, const it::ItemDelta& delta) {
  if (items_.empty()) return;
  if (auto found = items_.find(id); found != items_.end()) it::apply_delta(found->second.payload, delta);
}

void OpenItems::delta(std::string_view id, bool output, std::string_view piece) {
  if (items_.empty()) return;
  if (auto found = items_.find(id); found != items_.end()) it::apply_delta(found->second.payload, output, piece);
}

void OpenItems::completed(std::string_view id) {
  if (items_.empty()) return;
  if (auto found = items_.find(id); found != items_.end()) items_.erase(found);
}

std::vector<protocol::events::ItemCompleted> OpenItems::end(const std::optional<std::string>& turn) {
  std::vector<std::pair<std::uint64_t, protocol::events::ItemCompleted>> ended;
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
