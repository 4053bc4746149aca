/*
 * Collects transcript entries from events and joins them into text, giving up the oldest when the
 * budget is too small. add makes an entry or extends the last one, append keeps the sums and
 * evicts from the front, and finish assembles the result. The total weight and the count include
 * evicted entries, while the held weight covers only those still in the deque; finish relies on
 * this to tell whether anything was lost and how much.
 */
#include "daemon/collab/transcript/renderer.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "support/text.hpp"

namespace qz::collab::transcript {

namespace pe = protocol::events;
namespace items = protocol::items;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating keeps a budget near the top of the range from wrapping round to a tiny cap.
std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The 2 stands for the blank line that joins entries.
std::uint64_t weight(const TextTail& t) { return plus_saturating(t.pushed, 2); }

}  // namespace

Renderer::Renderer(std::string label, std::uint64_t budget, messages::AgentNames names)
    : label_(std::move(label)), max_(budget), cap_(plus_saturating(budget, 2)), names_(std::move(names)) {}

void Renderer::append(Speaker speaker, TextTail entry) {
  const std::uint64_t w = weight(entry);
  entries_.emplace_back(speaker, std::move(entry));
  total_ = plus_saturating(total_, w);
  held_ = plus_saturating(held_, w);
  ++count_;
  // The newest entry stays even when it alone exceeds the cap, so finish always has an end to
  // show.
  while (entries_.size() >= 2 && held_ > cap_) {
    held_ -= weight(entries_.front().second);
    entries_.pop_front();
  }
}

void Renderer::add(const pe::Event& event) {
  if (const auto* m = std::get_if<pe::AgentMessage>(&event.payload)) {
    // An outgoing message leaves no entry, so a run of agent messages continues across it; an
    // incoming one breaks the run.
    if (m->direction == pe::MessageDirection::out) return;
    std::string_view body = text::trim(m->text);
    if (body.empty()) return;
    TextTail entry(cap_);
    entry.push(m->report ? "[Report from " : "[Message from ");
    entry.push(names_(m->from.agent_id));
    entry.push(" \u2014 \"");
    entry.push(m->from.title);
    entry.push("\"]: ");
    entry.push(body);
    append(Speaker::peer, std::move(entry));
    return;
  }
  const auto* done = std::get_if<pe::ItemCompleted>(&event.payload);
  if (done == nullptr) return;
  if (const auto* user = std::get_if<items::UserMessage>(&done->payload)) {
    TextTail entry(cap_);
    entry.push("User: ");
    if (write_blocks(entry, user->content, true)) append(Speaker::user, std::move(entry));
    return;
  }
  const auto* agent = std::get_if<items::AgentMessage>(&done->payload);
  if (agent == nullptr || !has_text(agent->content)) return;
  if (!entries_.empty() && entries_.back().first == Speaker::agent) {
    // A run of agent messages is one entry under one label: take the last one back and extend it.
    TextTail entry = std::move(entries_.back().second);
    entries_.pop_back();
    // The old weight comes off before the entry grows, since append adds the whole new weight;
    // otherwise the earlier part would count twice.
    total_ -= weight(entry);
    held_ -= weight(entry);
    --count_;
    entry.push("\n\n");
    write_blocks(entry, agent->content, false);
    append(Speaker::agent, std::move(entry));
    return;
  }
  TextTail entry(cap_);
  entry.push(label_);
  entry.push(": ");
  write_blocks(entry, agent->content, false);
  append(Speaker::agent, std::move(entry));
}

Rendered Renderer::finish() && {
  if (count_ == 0) return {"(no messages yet)", false};
  if (total_ <= cap_) {
    std::string text;
    for (const auto& [speaker, entry] : entries_) {
      if (!text.empty()) text += "\n\n";
      text += entry.buf;
    }
    return {std::move(text), false};
  }
  // A budget below 48 becomes 0 instead of wrapping; then no entry fits and the newest is
  // shortened.
  const std::uint64_t budget = max_ >= 48 ? max_ - 48 : 0;
  std::uint64_t sum = 0;
  std::size_t fit = 0;  // newest entries that fit the budget
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    sum = plus_saturating(sum, weight(it->second));
    // Stopping at the first entry that doesn't fit, rather than trying older, smaller ones, keeps
    // the result free of gaps.
    if (sum > budget) break;
    ++fit;
  }
  std::vector<std::string> kept;
  if (fit == 0) {
    // Not even the newest fits: its end, shortened.
    const std::string& buf = entries_.back().second.buf;
    const std::uint64_t keep = max_ >= 52 ? max_ - 52 : 0;
    std::string_view tail = buf;
    // The cut moves forward to the start of a character, so no character is split. With 500 bytes
    // and a budget of 152, `keep` is 100 and the search starts at byte 400.
    if (buf.size() > keep) tail = tail.substr(next_char_start(buf, buf.size() - keep));
    kept.push_back("\u2026" + std::string(tail));
  } else {
    for (std::size_t i = entries_.size() - fit; i < entries_.size(); ++i)
      kept.push_back(std::move(entries_[i].second.buf));
  }
  // Evicted entries are counted here too; a shortened newest entry counts as kept, and a run of
  // agent messages as one.
  const std::uint64_t omitted = count_ - kept.size();
  std::string text = fmt::format("[\u2026 {} earlier message{} omitted]", omitted, omitted == 1 ? "" : "s");
  for (auto& k : kept) {
    text += "\n\n";
    text += k;
  }
  return {std::move(text), true};
}

}  // namespace qz::collab::transcript
