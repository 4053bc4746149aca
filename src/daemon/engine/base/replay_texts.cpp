#include "daemon/engine/base/replay_texts.hpp"

#include <algorithm>

namespace qz::engine {

std::optional<ReplayTexts::Kept> ReplayTexts::after(std::uint64_t since_seq) const {
  if (!state_ || state_->texts.empty() || since_seq < state_->from || since_seq > state_->to) return std::nullopt;
  const auto& texts = state_->texts;
  auto first = std::upper_bound(texts.begin(), texts.end(), since_seq,
                                [](std::uint64_t seq, const ReplayText& t) { return seq < t.seq; });
  return Kept{std::span<const ReplayText>(first, texts.end()), state_->to};
}

void ReplayTexts::keep(std::uint64_t since_seq, const std::vector<ReplayText>& texts) {
  if (texts.empty()) return;
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  if (s.texts.empty() || since_seq != s.to) {
    s.texts.clear();
    s.from = since_seq;
  }
  s.texts.insert(s.texts.end(), texts.begin(), texts.end());
  s.to = s.texts.back().seq;
  if (s.texts.size() > kMaxReplayTexts) {
    const auto drop = static_cast<std::ptrdiff_t>(s.texts.size() - kMaxReplayTexts);
    s.from = s.texts[static_cast<std::size_t>(drop - 1)].seq;
    s.texts.erase(s.texts.begin(), s.texts.begin() + drop);
  }
}

}  // namespace qz::engine
