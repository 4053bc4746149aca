/*
 * Folds a chat's event log into a transcript and presents it as JSON, either as one page of items
 * or as the tail sent on attach. snapshot_items and attach_transcript hold the index's mutex from
 * catch_up until their result is built, so items and messages come from the same fold. catch_up
 * reads only what the log gained since the last call, and folds from the start when it cannot
 * continue. Closed items' texts are cached by item version, and their joined array by its first
 * index.
 */
#include "daemon/engine/base/paging.hpp"

#include <algorithm>

#include "daemon/engine/presentation/items.hpp"
#include "support/json/writer.hpp"

namespace qz::engine::events {

namespace ce = core::eventlog;
namespace it = protocol::items;

namespace {

// Messages from both sides count, so a cut may fall between a user's message and its answer.
bool starts_exchange(const it::ItemPayload& p) {
  return std::holds_alternative<it::UserMessage>(p) || std::holds_alternative<it::AgentMessage>(p);
}

}  // namespace

// Walks back to the nearest message at or before candidate. Index 0 is returned without reading
// its payload, so an empty transcript works with candidate 0; a higher candidate must be a valid
// index.
std::size_t turn_boundary(std::size_t candidate, const std::function<const it::ItemPayload&(std::size_t)>& payload_at) {
  for (std::size_t i = candidate; i >= 1; --i)
    if (starts_exchange(payload_at(i))) return i;
  return 0;
}

std::size_t attach_cut(const std::vector<ce::SnapshotItem>& items, std::uint64_t tail_items, bool live) {
  return attach_cut(
      items.size(), [&](std::size_t i) { return items[i].in_progress; },
      [&](std::size_t i) -> const it::ItemPayload& { return items[i].payload; }, tail_items, live);
}

std::size_t attach_cut(std::size_t n, const std::function<bool(std::size_t)>& open_at,
                       const std::function<const it::ItemPayload&(std::size_t)>& payload_at, std::uint64_t tail_items,
                       bool live) {
  // Asking for at least one item keeps the candidate a valid index: with n = 50 and a tail of 0,
  // from_end is 49, not 50.
  const std::uint64_t t = std::max<std::uint64_t>(tail_items, 1);
  std::size_t limit = n;
  // The tail of a live chat must hold every open item. With n = 50, a tail of 10 and item 35 the
  // first open one, the candidate is 35 instead of 40; if the nearest message before it is item
  // 33, the cut is 33.
  if (live)
    for (std::size_t i = 0; i < n; ++i)
      if (open_at(i)) {
        limit = i;
        break;
      }
  std::size_t from_end = t > n ? 0 : n - static_cast<std::size_t>(t);
  return turn_boundary(std::min(from_end, limit), payload_at);
}

json::Value present_item(const ce::SnapshotItem& item, bool open, bool live) {
  // normalize_item changes its argument, so it gets a copy and the fold's item stays as it was
  // logged.
  it::ItemPayload payload = item.payload;
  item_presentation::normalize_item(payload);
  json::Value out = json::Value::object();
  out["item_id"] = item.item_id;
  out["payload"] = payload.to_value();
  out["started_at_ms"] = item.started_at_ms;
  out["ended_at_ms"] = item.completed_at_ms ? json::Value(*item.completed_at_ms) : json::Value(nullptr);
  out["streaming"] = open && live;
  return out;
}

json::Value present_items(std::span<const ce::SnapshotItem> items, bool live) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(present_item(item, item.in_progress, live));
  return out;
}

// The range is half-open: with lo = 10 and hi = 20, a message logged after 20 items belongs to the
// range that starts at 20, so adjoining ranges never repeat one.
json::Value present_messages(std::span<const ce::SnapshotMessage> messages, std::uint64_t lo, std::uint64_t hi) {
  json::Value out = json::Value::array();
  // Positions never decrease in logged order, so the range is one run.
  auto first = std::lower_bound(messages.begin(), messages.end(), lo,
                                [](const ce::SnapshotMessage& m, std::uint64_t v) { return m.items_before < v; });
  for (auto m = first; m != messages.end() && m->items_before < hi; ++m) {
    if (m->items_before < lo) continue;
    json::Value one = json::Value::object();
    one["message"] = json::to_tree(m->payload);
    one["at_ms"] = m->at_ms;
    one["after_items"] = m->items_before;
    out.push_back(std::move(one));
  }
  return out;
}

const ce::SnapshotFold& TranscriptIndex::fold() const {
  static const ce::SnapshotFold none;
  return fold_ ? *fold_ : none;
}

// The text is made with streaming false, so callers use it only for items they treat as closed. A
// changed item has a new version and is presented again on its next use.
const std::string& TranscriptIndex::presented_closed_item(std::size_t index) {
  const auto& fold = this->fold();
  if (presented_.size() <= index) presented_.resize(fold.item_count());
  auto& [version, text] = presented_[index];
  const std::uint64_t now = fold.item_version(index);
  // Versions start above 0, so an empty slot never passes for a presented one.
  if (version != now) {
    text = json::dump(present_item(fold.item(index), false, false));
    version = now;
  }
  return text;
}

// Keeps one array, for the last from asked. A caller may hold the returned text after the cache
// drops it, since the string is shared and never modified.
std::shared_ptr<const std::string> TranscriptIndex::closed_items_array(std::size_t from) {
  if (array_ && array_from_ == from) return array_;
  const std::size_t n = fold().item_count();
  // Room for the whole array at once: it is some megabytes for a long chat.
  std::size_t bytes = 2;
  for (std::size_t i = from; i < n; ++i) bytes += 1 + presented_closed_item(i).size();
  std::string text;
  text.reserve(bytes);
  text += '[';
  for (std::size_t i = from; i < n; ++i) {
    if (i > from) text += ',';
    text += presented_closed_item(i);
  }
  text += ']';
  array_ = std::make_shared<const std::string>(std::move(text));
  array_from_ = from;
  return array_;
}

void TranscriptIndex::start_over() {
  fold_.reset();
  folded_len_ = 0;
  unnumbered_ = false;
  presented_.clear();
  array_.reset();
}

// Folds the log from the mark to its present end. With events folded up to seq 40, the first new
// one must be 41 or higher; a failure leaves folded_len_ alone and catch_up decides what follows.
Result<void> TranscriptIndex::refold(const ce::EventLog& log, std::uint64_t from) {
  if (!fold_) fold_ = std::make_unique<ce::SnapshotFold>();
  // Taken once, so that the range read and the new mark agree; events appended later wait for the
  // next call.
  const std::uint64_t len = log.events_len();
  if (len == from) return ok();
  QZ_TRY(auto events, ce::EventLog::read_range(log.events_path(), from, len));
  // Lines past the mark must continue the fold; anything else means the file was rewritten under us.
  if (from != 0 && !events.empty() && events.front().seq <= fold_->event_seq())
    return Error(ErrorKind::parse, "event log changed below the folded mark");
  // The array is keyed by its start alone and would go stale here, while the single texts stay
  // because their versions are checked.
  if (!events.empty()) array_.reset();
  for (const auto& e : events) {
    if (e.seq == 0) unnumbered_ = true;
    fold_->push(e, true);
  }
  folded_len_ = len;
  return ok();
}

Result<void> TranscriptIndex::catch_up(const ce::EventLog& log) {
  // Neither pointer ordering before the other means they share an owner. Two empty pointers would
  // pass that test too, which expired() rules out.
  bool same_log = !log_.owner_before(log.shared()) && !log.shared().owner_before(log_) && !log_.expired();
  if (same_log && log.events_len() >= folded_len_) {
    auto r = refold(log, folded_len_);
    if (r.ok()) return r;
  }
  // Reached for another log, a shorter one or a failed continuation. The old fold must go first,
  // or its events would be folded twice.
  start_over();
  log_ = log.shared();
  auto r = refold(log, 0);
  if (!r.ok()) {
    start_over();
    log_.reset();
  }
  return r;
}

Result<json::Value> snapshot_items(TranscriptIndex& index, const ce::EventLog& log, protocol::ids::SessionState state,
                                   bool live, std::uint64_t before, std::uint64_t max_items) {
  std::lock_guard lock(index.mutex());
  QZ_TRY_VOID(index.catch_up(log).context("reading the transcript"));
  const auto& fold = index.fold();
  const std::uint64_t n = fold.item_count();
  const std::uint64_t end = std::min(before, n);
  // The size is a minimum when older items remain, because start moves back to a message: with end
  // = 80 and size = 30 the candidate is 50, and a message at 47 gives items 47 to 79.
  const std::uint64_t size = max_items == 0 ? 1 : std::min(max_items, kMaxPageItems);
  std::size_t start = 0;
  if (end > size)
    start = turn_boundary(static_cast<std::size_t>(end - size),
                          [&](std::size_t i) -> const it::ItemPayload& { return fold.item(i).payload; });

  const bool idle = state == protocol::ids::SessionState::idle;
  json::Value items = json::Value::array();
  for (std::size_t i = start; i < end; ++i) {
    const auto& item = fold.item(i);
    items.push_back(present_item(item, item.in_progress && !idle, live));
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  out["messages"] = present_messages(fold.messages(), start, end);
  out["start"] = start;
  return out;
}

}  // namespace qz::engine::events

namespace qz::engine::events {

std::optional<AttachTranscript> attach_transcript(TranscriptIndex& index, const ce::EventLog& log,
                                                  protocol::ids::SessionState state, bool live,
                                                  std::optional<std::uint64_t> tail_items) {
  std::lock_guard lock(index.mutex());
  // Both a failed read and an event with seq 0 give none, as event_seq below could not then be
  // relied on as the transcript's position.
  if (!index.catch_up(log).ok() || index.folded_unnumbered()) return std::nullopt;
  const auto& fold = index.fold();
  const std::size_t n = fold.item_count();
  // An idle chat's items are all settled closed, as a fresh fold's snapshot settles them.
  const bool idle = state == protocol::ids::SessionState::idle;
  auto open_at = [&](std::size_t i) { return !idle && fold.item(i).in_progress; };
  AttachTranscript out;
  if (tail_items)
    out.cut = attach_cut(
        n, open_at, [&](std::size_t i) -> const it::ItemPayload& { return fold.item(i).payload; }, *tail_items, live);
  bool any_open = false;
  // One open item from the cut on rules out the cached array, which shows every item as closed.
  for (std::size_t i = out.cut; i < n && !idle && !any_open; ++i) any_open = open_at(i);
  if (!any_open) {
    out.items = index.closed_items_array(out.cut);
  } else {
    // Room for the whole array at once: it is some megabytes for a long chat.
    std::size_t bytes = 2;
    // 256 is only a guess at an open item's length; a longer one makes the string grow and does no
    // harm.
    for (std::size_t i = out.cut; i < n; ++i) bytes += 1 + (open_at(i) ? 256 : index.presented_closed_item(i).size());
    std::string items;
    items.reserve(bytes + 4096);
    items += '[';
    for (std::size_t i = out.cut; i < n; ++i) {
      if (i > out.cut) items += ',';
      if (open_at(i)) json::append_dump(items, present_item(fold.item(i), true, live));
      else items += index.presented_closed_item(i);
    }
    items += ']';
    out.items = std::make_shared<const std::string>(std::move(items));
  }
  // No upper bound, so messages logged after the last item are included.
  out.messages = present_messages(fold.messages(), out.cut, UINT64_MAX);
  out.pending = fold.pending();
  out.event_seq = fold.event_seq();
  return out;
}

}  // namespace qz::engine::events
