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
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "core/eventlog/log.hpp"
#include "protocol/approvals.hpp"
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
// The same over `n` items given by position: whether each is open, and its payload.
std::size_t attach_cut(std::size_t n, const std::function<bool(std::size_t)>& open_at,
                       const std::function<const protocol::items::ItemPayload&(std::size_t)>& payload_at,
                       std::uint64_t tail_items, bool live);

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
  // Under the index's lock: whether the fold took an event without a seq, which a snapshot leaves out.
  bool folded_unnumbered() const { return unnumbered_; }
  // Under the index's lock: item `index` of the fold presented as a closed item (present_item with `open`
  // false), as JSON text; kept until the item changes.
  const std::string& presented_closed_item(std::size_t index);
  // Under the index's lock: the JSON array of the items from `from` on, each presented closed; kept until
  // the fold takes another event or another start is asked.
  std::shared_ptr<const std::string> closed_items_array(std::size_t from);

 private:
  Result<void> refold(const core::eventlog::EventLog& log, std::uint64_t from);
  void start_over();

  std::mutex mutex_;
  // Made by the first catch-up: every loaded chat has an index, few are ever paged.
  std::unique_ptr<core::eventlog::SnapshotFold> fold_;
  std::weak_ptr<core::eventlog::Shared> log_;
  std::uint64_t folded_len_ = 0;
  bool unnumbered_ = false;
  // By item position: the item's version when presented, and the text.
  std::vector<std::pair<std::uint64_t, std::string>> presented_;
  // The last array closed_items_array made, and its start.
  std::size_t array_from_ = 0;
  std::shared_ptr<const std::string> array_;
};

// The transcript part of an attach snapshot, as the snapshot of a fresh fold of the log would present it:
// the items from the cut on (all of them without `tail_items`) as their JSON array, the messages from there,
// the pending requests (not presented yet), and the seq the fold reaches.
struct AttachTranscript {
  std::shared_ptr<const std::string> items;
  json::Value messages;
  std::vector<protocol::approvals::ApprovalRequest> pending;
  std::uint64_t cut = 0;
  std::uint64_t event_seq = 0;
};

// The attach transcript from the index, caught up here; none when the index can't stand for a fresh fold
// (it took an event without a seq) or could not read the log. `state` and `live` are the chat's. The items'
// array of a transcript whose items are all closed is kept for the next attach.
std::optional<AttachTranscript> attach_transcript(TranscriptIndex& index, const core::eventlog::EventLog& log,
                                                  protocol::ids::SessionState state, bool live,
                                                  std::optional<std::uint64_t> tail_items);

// The `session.items` result {items, messages, start}: the page of items ending before `before` (clamped to
// the item count), at most `max_items` (0 counts as 1, above 2000 as 2000) before the turn-boundary walk.
// `state` and `live` are the chat's, copied by the caller.
Result<json::Value> snapshot_items(TranscriptIndex& index, const core::eventlog::EventLog& log,
                                   protocol::ids::SessionState state, bool live, std::uint64_t before,
                                   std::uint64_t max_items);

}  // namespace qz::engine::events
