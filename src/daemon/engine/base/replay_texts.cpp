/*
 * Keeps a window of event texts in seq order: new texts extend or replace it, its old end is
 * trimmed, and a request gets the suffix past its seq, as a span or as strings cut at run borders.
 * The bounds `from` and `to` decide both whether a request can be answered and which joined runs
 * may be stored.
 */
#include "daemon/engine/base/replay_texts.hpp"

#include <algorithm>

namespace qz::engine {

std::optional<ReplayTexts::Kept> ReplayTexts::after(std::uint64_t since_seq) const {
  // `from` itself is accepted though its text isn't kept, since what follows it is asked for. At
  // `to` the answer is an empty span, not none.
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
  // A gap and an overlap both restart the window: appending would break its completeness or its
  // order.
  if (s.texts.empty() || since_seq != s.to) {
    s.texts.clear();
    s.runs.clear();
    s.from = since_seq;
  }
  s.texts.insert(s.texts.end(), texts.begin(), texts.end());
  s.to = s.texts.back().seq;
  if (s.texts.size() > kMaxReplayTexts) {
    const auto drop = static_cast<std::ptrdiff_t>(s.texts.size() - kMaxReplayTexts);
    // Read before the erase. Seqs 1 to 1030 lose six texts, so `from` becomes 6 and run 0 goes.
    s.from = s.texts[static_cast<std::size_t>(drop - 1)].seq;
    s.texts.erase(s.texts.begin(), s.texts.begin() + drop);
    // A run that reaches down to `from` is no longer kept whole.
    s.runs.erase(s.runs.begin(), s.runs.upper_bound(s.from / kReplayRun));
  }
}

std::optional<std::vector<std::shared_ptr<const std::string>>> ReplayTexts::joined_after(std::uint64_t since_seq,
                                                                                         std::uint64_t through) {
  auto kept = after(since_seq);
  if (!kept || kept->texts.empty() || kept->texts.back().seq != through) return std::nullopt;
  State& s = *state_;
  auto join = [](std::span<const ReplayText> run, bool first) {
    std::size_t size = 0;
    for (const auto& t : run) size += t.json->size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& t : run) {
      if (!first) out += ',';
      first = false;
      out += *t.json;
    }
    return std::make_shared<const std::string>(std::move(out));
  };
  std::vector<std::shared_ptr<const std::string>> parts;
  std::span<const ReplayText> rest = kept->texts;
  bool first = true;
  while (!rest.empty()) {
    const std::uint64_t run = rest.front().seq / kReplayRun;
    std::size_t n = 0;
    while (n < rest.size() && rest[n].seq / kReplayRun == run) ++n;
    // Whole: every seq of the run lies in (from, to], so each of its events is kept.
    const bool whole = !first && s.from < run * kReplayRun && s.to >= (run + 1) * kReplayRun - 1;
    // With `from` 10, `to` 200 and since_seq 70, seqs 71 to 127 are joined afresh, run 2 (128 to
    // 191) is shared, and 192 to 200 are joined afresh because run 3 can still grow.
    if (!whole) {
      parts.push_back(join(rest.first(n), first));
    } else {
      auto [at, made] = s.runs.try_emplace(run);
      if (made) at->second = join(rest.first(n), false);
      parts.push_back(at->second);
    }
    first = false;
    rest = rest.subspan(n);
  }
  return parts;
}

}  // namespace qz::engine
