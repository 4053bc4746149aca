/*
 * Builds one page of history by scanning event logs forward, holding on to the newest entries and
 * cutting them to the page's byte bound. A chat's own conversation comes from one log and
 * continues by sequence number. An external participant's messages are merged from many logs and
 * continue by time and id, because sequence numbers of different logs can't be compared. In both
 * cases the cursor names the oldest item on the page, and the next read takes only what lies
 * strictly below it.
 */
#include "daemon/collab/transcript/history.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>
#include <variant>

#include "core/eventlog/scan_all.hpp"
#include "daemon/collab/transcript/bounded.hpp"
#include "daemon/collab/transcript/text.hpp"
#include "support/log.hpp"

namespace qz::collab::transcript {

namespace pe = protocol::events;
namespace pc = protocol::collab;
namespace items = protocol::items;

namespace {

constexpr std::string_view kHistoryLogTarget = "qz::collab";
constexpr std::string_view kBadCursor = "`cursor` isn't one this read returned";

std::optional<CollabHistoryItem> spoken(const pe::Event& ev, std::string_view speaker,
                                        const std::vector<items::ContentBlock>& content, bool attachments) {
  // The head sets `truncated` when a text is cut at the cap; cut_page later carries that mark from
  // the item to the page.
  TextHead head(pc::kHistoryTextCap);
  if (!write_blocks(head, content, attachments)) return std::nullopt;
  CollabHistoryItem item;
  item.id = pc::conversation_cursor(ev.seq);
  item.speaker = speaker;
  item.text = std::move(head.buf);
  item.at_ms = ev.at_ms;
  item.truncated = head.truncated;
  return item;
}

// Keeps the newest items (the back of `newest_last`) whose texts fit the page's byte bound, the newest
// always, oldest first; `cut` tells whether it left one out.
CollabHistoryPage cut_page(std::vector<CollabHistoryItem> newest_last, std::string_view scope, bool& cut) {
  CollabHistoryPage page;
  page.scope = scope;
  // This looks at items the loop may still leave out, which changes nothing: leaving one out marks
  // the page truncated anyway.
  page.truncated = std::any_of(newest_last.begin(), newest_last.end(), [](const auto& i) { return i.truncated; });
  cut = false;
  std::size_t bytes = 0, first = newest_last.size();
  while (first > 0) {
    const std::size_t next = bytes + newest_last[first - 1].text.size();
    // The first test admits the newest item whatever its size, so a non-empty list never gives an
    // empty page. Texts of 30000, 20000 and 25000 bytes, oldest first, add up from the back to
    // 25000, 45000 and 75000; the last sum passes 49152, so the two newest stay.
    if (first < newest_last.size() && next > kPageTextBytes) {
      page.truncated = cut = true;
      break;
    }
    bytes = next;
    --first;
  }
  page.items.assign(std::make_move_iterator(newest_last.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(newest_last.end()));
  return page;
}

bool key_below(const CollabHistoryItem& a, std::uint64_t at_ms, const std::string& id) {
  // Items of the same millisecond are ordered by comparing their ids as strings.
  return std::tie(a.at_ms, a.id) < std::tie(at_ms, id);
}

// Sorts by (time, id), keeps one of neighbours with the same id, then the newest `limit`; true when that
// left some out.
bool compact(std::vector<CollabHistoryItem>& items, std::size_t limit) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return key_below(a, b.at_ms, b.id); });
  // std::unique compares neighbours only, so the sort has to come first.
  items.erase(std::unique(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
              items.end());
  if (items.size() <= limit) return false;
  items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(limit));
  return true;
}

}  // namespace

std::optional<CollabHistoryItem> history_item(const pe::Event& event) {
  // Two types share the name AgentMessage: this one is a collaboration message between chats,
  // while items::AgentMessage below is what the chat's own agent said.
  if (const auto* m = std::get_if<pe::AgentMessage>(&event.payload)) return pc::peer_entry(event.seq, event.at_ms, *m);
  const auto* done = std::get_if<pe::ItemCompleted>(&event.payload);
  if (done == nullptr) return std::nullopt;
  if (const auto* user = std::get_if<items::UserMessage>(&done->payload))
    return spoken(event, "user", user->content, true);
  if (const auto* agent = std::get_if<items::AgentMessage>(&done->payload))
    return spoken(event, "agent", agent->content, false);
  return std::nullopt;
}

Result<std::optional<std::uint64_t>, CollabError> conversation_bound(const std::optional<std::string>& cursor) {
  // No cursor is a success holding an empty optional, which means the newest page; only a cursor
  // that can't be read is an error.
  if (!cursor) return std::optional<std::uint64_t>();
  auto seq = pc::read_conversation_cursor(*cursor);
  if (!seq) return CollabError::invalid_params(std::string(kBadCursor));
  return std::optional<std::uint64_t>(*seq);
}

Result<std::optional<MessagesCursor>, CollabError> messages_bound(const std::optional<std::string>& cursor) {
  if (!cursor) return std::optional<MessagesCursor>();
  auto at = pc::read_messages_cursor(*cursor);
  if (!at) return CollabError::invalid_params(std::string(kBadCursor));
  return std::optional<MessagesCursor>(std::move(*at));
}

rt::awaitable<Result<CollabHistoryPage, CollabError>> history(std::shared_ptr<const core::eventlog::EventLog> log,
                                                              std::optional<std::uint64_t> before, std::size_t limit) {
  // The closure owns its share of the log, which keeps the log alive while the scan runs on the
  // blocking pool.
  auto work = [log = std::move(log), before, limit]() -> CollabHistoryPage {
    std::deque<std::pair<std::uint64_t, CollabHistoryItem>> kept;
    bool more = false;
    if (log) {
      auto scanned = core::eventlog::scan_all(*log, [&](const pe::Event& ev) {
        if (before && ev.seq >= *before) return;
        auto item = history_item(ev);
        if (!item) return;
        kept.emplace_back(ev.seq, std::move(*item));
        // At most `limit` + 1 entries are held at a time. Dropping one shows that an older page
        // exists: with a limit of 2 and entries 5, 8 and 9, entry 5 goes and `more` is set.
        if (kept.size() > limit) {
          kept.pop_front();
          more = true;
        }
      });
      if (!scanned.ok()) {
        std::string e = scanned.error().to_string();
        log::error(kHistoryLogTarget, "history: event log read failed; returning no history rather than a partial page",
                   {log::kv("error", e)});
        CollabHistoryPage empty;
        empty.scope = pc::kScopeConversation;
        return empty;
      }
    }
    // The items are moved away into the page, so their sequence numbers are kept beside them,
    // index for index, to find the cursor after the cut.
    std::vector<std::uint64_t> seqs;
    std::vector<CollabHistoryItem> newest_last;
    for (auto& [seq, item] : kept) {
      seqs.push_back(seq);
      newest_last.push_back(std::move(item));
    }
    bool cut = false;
    auto page = cut_page(std::move(newest_last), pc::kScopeConversation, cut);
    // cut_page keeps the back of the list, so the difference in size is the index of the oldest
    // item kept: 5 numbers and 3 items give index 2. The test for an empty page guards that index,
    // which would otherwise lie one past the end, as with a limit of 0.
    if ((more || cut) && !page.items.empty())
      page.next_cursor = pc::conversation_cursor(seqs[seqs.size() - page.items.size()]);
    return page;
  };
  auto out = co_await bounded_work(ReadKind::history, std::move(work));
  co_return out;
}

rt::awaitable<Result<CollabHistoryPage, CollabError>> external_history(
    std::string handle, std::optional<MessagesCursor> before, std::size_t limit,
    std::vector<protocol::session::SessionMeta> chats, LogOf log_of) {
  auto work = [handle = std::move(handle), before = std::move(before), limit, chats = std::move(chats),
               log_of = std::move(log_of)]() -> CollabHistoryPage {
    std::vector<CollabHistoryItem> gathered;
    bool more = false;
    for (const auto& chat : chats) {
      auto log = log_of(chat);
      if (!log) continue;
      auto scanned = core::eventlog::scan_all(*log, [&](const pe::Event& ev) {
        const auto* m = std::get_if<pe::AgentMessage>(&ev.payload);
        if (m == nullptr || (m->from.handle != handle && m->to.handle != handle)) return;
        auto item = history_item(ev);
        if (!item) return;
        // This bound is exclusive too: the item the cursor names was on the page before.
        if (before && !key_below(*item, before->at_ms, before->id)) return;
        gathered.push_back(std::move(*item));
      });
      if (!scanned.ok()) {
        std::string e = scanned.error().to_string();
        log::warn(kHistoryLogTarget, "external history: skipping an unreadable chat log", {log::kv("error", e)});
      }
      // Trimming only above four times the limit saves a sort per chat while the list stays small
      // from one chat to the next. With a limit of 20 it happens once more than 80 items are held.
      // What it drops is older than `limit` other items, so it could not have reached this page.
      if (gathered.size() > 4 * limit) more = compact(gathered, limit) || more;
    }
    // compact stands before the `||` so that it runs even when `more` is already true; the other
    // way round, the final sort and trim would be skipped.
    more = compact(gathered, limit) || more;
    bool cut = false;
    auto page = cut_page(std::move(gathered), pc::kScopeQuilloryMessages, cut);
    if ((more || cut) && !page.items.empty())
      page.next_cursor = pc::messages_cursor({page.items.front().at_ms, page.items.front().id});
    return page;
  };
  auto out = co_await bounded_work(ReadKind::external_history, std::move(work));
  co_return out;
}

}  // namespace qz::collab::transcript
