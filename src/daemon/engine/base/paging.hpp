#pragma once
// Transcript paging: a chat's items as clients see them, newest pages first, a page never starting inside an
// exchange. `TranscriptIndex` keeps one chat's folded transcript between calls and reads only the log lines
// appended since the previous call, so a page costs what it presents (plus the new events), not the log.
//
// Blocking: `TranscriptIndex::catch_up` and `snapshot_items` read events.jsonl; call them where blocking is
// allowed. The index serialises its own callers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/eventlog/log.hpp"
#include "protocol/ids.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::engine::events {

inline constexpr std::uint64_t kDefaultPageItems = 300;
inline constexpr std::uint64_t kMaxPageItems = 2000;

// The first item of a page whose start would be `candidate`: the nearest user or agent message at or
// before it (never item 0 by that rule: 0 when none of candidate..1 is one). `payload_at(i)` gives item i.
std::size_t turn_boundary(std::size_t candidate,
                          const std::function<const protocol::items::ItemPayload&(std::size_t)>& payload_at);

// Where an attach snapshot that keeps `tail_items` items starts: never after the first open item of a
// live chat, then moved back to a turn boundary.
std::size_t attach_cut(const std::vector<core::eventlog::SnapshotItem>& items, std::uint64_t tail_items, bool live);

// {item_id, payload (presented), started_at_ms, ended_at_ms, streaming}. `open`: started, not completed,
// and the chat is not idle.
json::Value present_item(const core::eventlog::SnapshotItem& item, bool open, bool live);
json::Value present_items(std::span<const core::eventlog::SnapshotItem> items, bool live);

// {message, at_ms, after_items} of each message whose position p is lo <= p < hi, in logged order.
json::Value present_messages(std::span<const core::eventlog::SnapshotMessage> messages, std::uint64_t lo,
                             std::uint64_t hi);

// One chat's transcript, folded incrementally from its event log.
class TranscriptIndex {
 public:
  // Folds the lines appended since the last call; starts over when the log is another instance or shrank.
  Result<void> catch_up(const core::eventlog::EventLog& log);

  // Under the index's lock: the fold, caught up by the caller.
  std::mutex& mutex() { return mutex_; }
  const core::eventlog::SnapshotFold& fold() const;

 private:
  Result<void> refold(const core::eventlog::EventLog& log, std::uint64_t from);

  std::mutex mutex_;
  // Made by the first catch-up: every loaded chat has an index, few are ever paged.
  std::unique_ptr<core::eventlog::SnapshotFold> fold_;
  std::weak_ptr<core::eventlog::Shared> log_;
  std::uint64_t folded_len_ = 0;
};

// The `session.items` result {items, messages, start}: the page of items ending before `before` (clamped to
// the item count), at most `max_items` (0 counts as 1, above 2000 as 2000) before the turn-boundary walk.
// `state` and `live` are the chat's, copied by the caller.
Result<json::Value> snapshot_items(TranscriptIndex& index, const core::eventlog::EventLog& log,
                                   protocol::ids::SessionState state, bool live, std::uint64_t before,
                                   std::uint64_t max_items);

}  // namespace qz::engine::events
