#pragma once
// Folding a session's events, oldest first, into its current transcript items and its recovery summary.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "protocol/items.hpp"
#include "protocol/session.hpp"
#include "support/json/json.hpp"

namespace qz::core::eventlog {

using protocol::events::Event;

// The newest value of each chat setting the log records. The row is written after the event, so a daemon
// killed in between leaves the row behind the log: start-up takes these over the row's.
struct LoggedSettings {
  std::optional<protocol::events::SessionTitle> title;
  std::optional<protocol::events::SessionModel> model;
  std::optional<protocol::events::SessionEffort> effort;
  std::optional<protocol::events::SessionIssue> issue;
  std::optional<protocol::events::SessionGoal> goal;
  bool operator==(const LoggedSettings&) const = default;

  // Notes the event when it is one of the settings.
  void push(const protocol::events::EventPayload& payload);
  // Writes the settings seen into `meta`; those the log never recorded keep the meta's value.
  void apply_to(protocol::session::SessionMeta& meta) const;
};
QZ_JSON_RECORD(LoggedSettings, (title, model, effort, issue, goal),
               .omit_if_none("title", "model", "effort", "issue", "goal"))

// A turn the log started and never ended: its id and the seq of its turn_started.
struct OpenTurn {
  std::string turn;
  std::uint64_t seq = 0;
  bool operator==(const OpenTurn&) const = default;
};
QZ_JSON_RECORD(OpenTurn, (turn, seq))

// What start-up needs to restore a session record without folding the whole log. `pending` is a set keyed
// by request id; its order means nothing.
struct SessionRecovery {
  std::vector<protocol::approvals::ApprovalRequest> pending;
  std::uint64_t event_seq = 0;          // largest seq folded
  std::uint64_t last_at_ms = 0;         // last event that counts as activity
  std::uint64_t last_prompt_at_ms = 0;  // last completed user message
  std::uint64_t attention_seq = 0;      // last turn end or approval request
  LoggedSettings settings;
  std::optional<OpenTurn> open_turn;  // the log ends inside this turn
  bool operator==(const SessionRecovery&) const = default;
};
QZ_JSON_RECORD(SessionRecovery, (pending, event_seq, last_at_ms, last_prompt_at_ms, attention_seq, settings, open_turn),
               .omit_if_none("open_turn"))

// Where the log stood when a recovery summary was written.
struct LogCheckpoint {
  std::uint64_t last_seq = 0;
  std::uint64_t events_len = 0;
  std::uint64_t ring_offset = 0;  // line of the oldest ring event; events_len for an empty log
  bool operator==(const LogCheckpoint&) const = default;
};
QZ_JSON_RECORD(LogCheckpoint, (last_seq, events_len, ring_offset))

struct SnapshotItem {
  std::optional<std::uint64_t> completed_at_ms;
  std::string item_id;
  protocol::items::ItemPayload payload;
  std::uint64_t started_at_ms = 0;
  bool in_progress = false;
  bool operator==(const SnapshotItem&) const = default;
};

// A message between agents, placed among the items by how many had been seen when it came.
struct SnapshotMessage {
  protocol::events::EventPayload payload;
  std::uint64_t at_ms = 0;
  std::uint64_t items_before = 0;
  bool operator==(const SnapshotMessage&) const = default;
};

struct SessionSnapshot {
  protocol::session::SessionMeta meta;
  std::vector<SnapshotItem> items;
  std::vector<SnapshotMessage> messages;
  SessionRecovery recovery;
};

struct FoldResult {
  std::vector<SnapshotItem> items;
  SessionRecovery recovery;
  std::vector<SnapshotMessage> messages;
};

class SnapshotFold {
 public:
  // Folds one event; with `with_items` false only the summary moves (recovery keeps no transcript).
  void push(const Event& event, bool with_items);
  FoldResult finish() &&;

  // A fold that continues a stored summary.
  static SnapshotFold seeded(SessionRecovery recovery);

  std::uint64_t event_seq() const { return event_seq_; }

  // The transcript folded so far, read in place (nothing is finished or moved): items in order, each as
  // pushed (the idle settling of `finish` is the reader's to apply), and the messages by position.
  std::size_t item_count() const { return slots_.size(); }
  const SnapshotItem& item(std::size_t index) const { return slots_.at(index).item; }
  // Changes whenever the item at `index` changes (and never comes back to an earlier value), so a reader
  // may keep what it made of the item while this stays the same.
  std::uint64_t item_version(std::size_t index) const { return slots_.at(index).version; }
  const std::vector<SnapshotMessage>& messages() const { return messages_; }
  // The pending requests as `finish` gives them, in the same order.
  std::vector<protocol::approvals::ApprovalRequest> pending() const;

 private:
  struct Slot {
    SnapshotItem item;
    std::uint64_t version = 0;
  };
  SnapshotItem& touch(Slot& slot) {
    slot.version = ++changes_;
    return slot.item;
  }
  Slot* find_slot(const std::string& item_id) {
    auto found = items_.find(item_id);
    return found == items_.end() ? nullptr : &slots_[found->second];
  }
  void add_slot(SnapshotItem item) {
    items_.emplace(item.item_id, slots_.size());
    slots_.push_back(Slot{std::move(item), ++changes_});
  }
  void push_item_event(const Event& event);

  std::vector<SnapshotMessage> messages_;
  std::optional<std::string> current_turn_;
  std::vector<Slot> slots_;                             // the items, in the order first seen
  std::unordered_map<std::string, std::size_t> items_;  // item id -> its slot
  std::uint64_t changes_ = 0;
  std::unordered_map<std::string, protocol::approvals::ApprovalRequest> pending_;
  std::unordered_set<std::string> turn_items_;
  std::uint64_t event_seq_ = 0;
  std::uint64_t last_at_ms_ = 0;
  std::uint64_t last_prompt_at_ms_ = 0;
  std::uint64_t attention_seq_ = 0;
  LoggedSettings settings_;
  std::optional<OpenTurn> open_turn_;
};

SnapshotFold fold_events(const std::vector<Event>& events, bool with_items);

// Sets every item's in_progress false when the session is idle: nothing can be running then.
void settle_items_for_state(std::vector<SnapshotItem>& items, protocol::ids::SessionState state);

}  // namespace qz::core::eventlog
