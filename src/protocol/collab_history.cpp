/*
 * Turns logged messages into history entries and cuts them into pages of the newest entries,
 * oldest first. spoken_entry and peer_entry build entries with capped text; conversation_page and
 * messages_page filter by a cursor, then share one helper that keeps the tail. A non-empty page
 * that left older entries out carries a cursor naming its first entry, which serves as the
 * exclusive upper bound of the page before it. The two cursor forms start with different letters,
 * so neither reader accepts the other's.
 */
#include "protocol/collab_history.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "protocol/events.hpp"
#include "support/text.hpp"

namespace qz::protocol::collab {

namespace {

// An unsigned decimal number; a leading "+" is allowed, as readers of such numbers commonly allow it.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // One "+" is already gone, so "+7" gives 7 while "++7", "-7" and "+" give none.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The newest `limit` of `items` (oldest first); the page says whether older ones were left out.
CollabHistoryPage newest(std::vector<CollabHistoryItem> items, std::size_t limit, std::string_view scope) {
  CollabHistoryPage page;
  page.scope = scope;
  const std::size_t keep = std::min(items.size(), limit);
  page.truncated = keep < items.size();
  // With 5 items and a limit of 2, items 3 and 4 are moved out and the page is marked truncated.
  page.items.assign(std::make_move_iterator(items.end() - static_cast<std::ptrdiff_t>(keep)),
                    std::make_move_iterator(items.end()));
  return page;
}

}  // namespace

bool cap_history_text(std::string& text) {
  if (text.size() <= kHistoryTextCap) return false;
  text.resize(text::cut_at_boundary(text, kHistoryTextCap).size());
  return true;
}

std::optional<CollabHistoryItem> spoken_entry(std::uint64_t seq, std::uint64_t at_ms, std::string_view speaker,
                                              std::string text) {
  if (text.empty()) return std::nullopt;
  CollabHistoryItem item;
  item.id = conversation_cursor(seq);
  item.speaker = speaker;
  // Shortens `text` in place, so it must run before the move below.
  item.truncated = cap_history_text(text);
  item.text = std::move(text);
  item.at_ms = at_ms;
  return item;
}

std::optional<CollabHistoryItem> peer_entry(std::uint64_t seq, std::uint64_t at_ms, const events::AgentMessage& m) {
  std::string text(text::trim(m.text));
  if (text.empty()) return std::nullopt;
  CollabHistoryItem item;
  item.id = m.message_id ? *m.message_id : conversation_cursor(seq);
  item.speaker = "peer";
  item.truncated = cap_history_text(text);
  // Copies the text after the cap and before the move, so envelope and entry carry the same words.
  item.message = CollabEnvelope{item.id, m.from, m.to, text, m.reply_to, m.human, at_ms};
  item.text = std::move(text);
  item.at_ms = at_ms;
  return item;
}

std::string conversation_cursor(std::uint64_t seq) { return "e" + std::to_string(seq); }

std::optional<std::uint64_t> read_conversation_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.front() != 'e') return std::nullopt;
  return decimal(cursor.substr(1));
}

std::string messages_cursor(const MessagesCursor& c) { return "x" + std::to_string(c.at_ms) + "." + c.id; }

std::optional<MessagesCursor> read_messages_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.front() != 'x') return std::nullopt;
  cursor.remove_prefix(1);
  // The number holds no dot, so the first one ends it and the id may contain others: "x50.a.b"
  // gives 50 and "a.b".
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto at = decimal(cursor.substr(0, dot));
  if (!at) return std::nullopt;
  return MessagesCursor{*at, std::string(cursor.substr(dot + 1))};
}

CollabHistoryPage conversation_page(std::vector<LoggedEntry> entries, std::optional<std::uint64_t> before_seq,
                                    std::size_t limit) {
  std::vector<std::uint64_t> seqs;
  std::vector<CollabHistoryItem> items;
  for (auto& e : entries) {
    // A bound of 7 admits 6 and below, so the entry a cursor names is not repeated.
    if (before_seq && e.seq >= *before_seq) continue;
    seqs.push_back(e.seq);
    items.push_back(std::move(e.item));
  }
  // Index of the first entry `newest` keeps: 5 entries and a limit of 2 give 3. The cursor comes
  // from `seqs` because a peer entry's id may be a message id, which the cursor reader can't rely
  // on.
  const std::size_t first = seqs.size() - std::min(seqs.size(), limit);
  auto page = newest(std::move(items), limit, kScopeConversation);
  if (page.truncated && !page.items.empty()) page.next_cursor = conversation_cursor(seqs[first]);
  return page;
}

CollabHistoryPage messages_page(std::vector<CollabHistoryItem> items, const std::optional<MessagesCursor>& before,
                                std::size_t limit) {
  auto order = [](const CollabHistoryItem& a, const CollabHistoryItem& b) {
    return std::tie(a.at_ms, a.id) < std::tie(b.at_ms, b.id);
  };
  // Sorting first makes the earliest copy of an id the one kept below.
  std::stable_sort(items.begin(), items.end(), order);
  std::set<std::string> seen;
  std::vector<CollabHistoryItem> kept;
  for (auto& item : items) {
    if (!seen.insert(item.id).second) continue;  // the other end's copy, logged later
    // Time is compared before id: against a cursor of 50 and "m2", an entry at 50 with "m1" passes
    // and "m2" itself does not.
    if (before && std::tie(item.at_ms, item.id) >= std::tie(before->at_ms, before->id)) continue;
    kept.push_back(std::move(item));
  }
  auto page = newest(std::move(kept), limit, kScopeQuilloryMessages);
  // A limit of 0 leaves the page truncated but empty, with no first entry to name.
  if (page.truncated && !page.items.empty())
    page.next_cursor = messages_cursor({page.items.front().at_ms, page.items.front().id});
  return page;
}

}  // namespace qz::protocol::collab
