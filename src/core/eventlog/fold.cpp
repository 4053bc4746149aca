/*
 * Folds events one at a time into two separate results: a small recovery summary, which each push
 * updates, and a transcript of items and messages, built only on request. Each side tracks the
 * open turn for itself, open_turn_ for the summary and current_turn_ for the items, under the same
 * rules. Events must come oldest first, since most fields take the latest one pushed. A fold
 * starts empty or from a stored summary, can be read while it grows, and gives up its contents in
 * finish().
 */
#include "core/eventlog/fold.hpp"

#include <type_traits>

namespace qz::core::eventlog {

namespace ev = protocol::events;
namespace it = protocol::items;

namespace {

// Kinds that change a session's settings or its agent's life, not its conversation: they are not activity.
bool counts_as_activity(const ev::EventPayload& p) {
  // The list names the exceptions, so a kind added to the payload later counts as activity unless
  // it is put here. SessionTitle is not listed and does count.
  return !(std::holds_alternative<ev::SessionIssue>(p) || std::holds_alternative<ev::SessionModel>(p) ||
           std::holds_alternative<ev::SessionEffort>(p) || std::holds_alternative<ev::SessionUsage>(p) ||
           std::holds_alternative<ev::SessionGoal>(p) || std::holds_alternative<ev::SessionLimit>(p) ||
           std::holds_alternative<ev::AgentStopped>(p) || std::holds_alternative<ev::AgentStarted>(p));
}

}  // namespace

void LoggedSettings::push(const ev::EventPayload& p) {
  if (const auto* t = std::get_if<ev::SessionTitle>(&p)) title = *t;
  else if (const auto* m = std::get_if<ev::SessionModel>(&p)) model = *m;
  else if (const auto* e = std::get_if<ev::SessionEffort>(&p)) effort = *e;
  else if (const auto* i = std::get_if<ev::SessionIssue>(&p)) issue = *i;
  else if (const auto* g = std::get_if<ev::SessionGoal>(&p)) goal = *g;
}

void LoggedSettings::apply_to(protocol::session::SessionMeta& meta) const {
  // The test is whether an event was logged, not what it holds: a logged value replaces the meta's
  // whatever it is.
  if (title) meta.title = title->title;
  if (model) meta.model = model->model;
  if (effort) meta.effort = effort->effort;
  if (issue) meta.issue = issue->issue;
  if (goal) meta.goal = goal->goal;
}

void SnapshotFold::push(const Event& event, bool with_items) {
  const auto& p = event.payload;
  // The one field that takes a maximum. Pushing seq 5 and then 3 leaves event_seq_ at 5, while
  // last_at_ms_ and attention_seq_ would follow the later push.
  if (event.seq > event_seq_) event_seq_ = event.seq;
  if (counts_as_activity(p)) last_at_ms_ = event.at_ms;
  if (const auto* c = std::get_if<ev::ItemCompleted>(&p); c && std::holds_alternative<it::UserMessage>(c->payload))
    last_prompt_at_ms_ = event.at_ms;
  if (std::holds_alternative<ev::TurnCompleted>(p) || std::holds_alternative<ev::TurnFailed>(p) ||
      std::holds_alternative<ev::ApprovalRequested>(p))
    attention_seq_ = event.seq;
  if (const auto* r = std::get_if<ev::ApprovalRequested>(&p)) {
    // A request repeated under the same id replaces the earlier one, so an approval is never
    // pending twice. Resolving an unknown id does nothing.
    pending_.insert_or_assign(r->request.id, r->request);
  } else if (const auto* r = std::get_if<ev::ApprovalResolved>(&p)) {
    pending_.erase(r->approval_id);
  }
  settings_.push(p);
  // The same turn rules as the items': a start of the open turn again changes nothing, an end of another
  // turn does not end it.
  if (const auto* s = std::get_if<ev::TurnStarted>(&p)) {
    // Turn "a" started at seq 4 and again at 9 keeps seq 4. Turn "b" started at 12 replaces it,
    // and a late end of "a" then leaves "b" open.
    if (!open_turn_ || open_turn_->turn != s->turn) open_turn_ = OpenTurn{s->turn, event.seq};
  } else if (const auto* c = std::get_if<ev::TurnCompleted>(&p)) {
    if (open_turn_ && open_turn_->turn == c->turn) open_turn_.reset();
  } else if (const auto* f = std::get_if<ev::TurnFailed>(&p)) {
    if (open_turn_ && open_turn_->turn == f->turn) open_turn_.reset();
  }
  if (with_items) push_item_event(event);
}

void SnapshotFold::push_item_event(const Event& event) {
  const auto& p = event.payload;
  auto end_turn_items = [&] {
    // Going through touch gives each item a new version, so readers that cache by version notice
    // the change. completed_at_ms stays unset: the turn ended, not the item.
    for (const auto& id : turn_items_)
      if (Slot* slot = find_slot(id)) touch(*slot).in_progress = false;
    turn_items_.clear();
  };

  if (const auto* s = std::get_if<ev::TurnStarted>(&p)) {
    // Must return before end_turn_items, or a repeated start would mark the turn's running items
    // as stopped.
    if (current_turn_ == s->turn) return;
    // Reached with a turn still open when its end was never logged; its items stop here.
    end_turn_items();
    current_turn_ = s->turn;
  } else if (const auto* c = std::get_if<ev::TurnCompleted>(&p)) {
    // An empty current_turn_ also compares unequal, so an end with no turn open is ignored.
    if (current_turn_ != c->turn) return;
    end_turn_items();
    current_turn_.reset();
  } else if (const auto* f = std::get_if<ev::TurnFailed>(&p)) {
    if (current_turn_ != f->turn) return;
    end_turn_items();
    current_turn_.reset();
  } else if (const auto* s = std::get_if<ev::ItemStarted>(&p)) {
    bool current = current_turn_ && *current_turn_ == s->turn;
    Slot* slot = find_slot(s->item_id);
    bool in_progress;
    if (slot) {
      auto& item = touch(*slot);
      item.payload = s->payload;
      // A start that arrives after the completion updates the payload but can't revive the item.
      // The slot keeps its place and its first started_at_ms.
      item.in_progress = current && !item.completed_at_ms;
      in_progress = item.in_progress;
    } else {
      add_slot(SnapshotItem{std::nullopt, s->item_id, s->payload, event.at_ms, current});
      in_progress = current;
    }
    // Keeps turn_items_ equal to the set of items in progress, which is what lets a turn's end
    // visit those alone.
    if (in_progress) turn_items_.insert(s->item_id);
    else turn_items_.erase(s->item_id);
  } else if (const auto* d = std::get_if<ev::ItemDelta>(&p)) {
    // A delta for an item never seen is dropped, as there is no payload to apply it to.
    if (Slot* slot = find_slot(d->item_id)) it::apply_delta(touch(*slot).payload, d->delta);
  } else if (const auto* c = std::get_if<ev::ItemCompleted>(&p)) {
    turn_items_.erase(c->item_id);
    if (Slot* slot = find_slot(c->item_id)) {
      auto& item = touch(*slot);
      item.payload = c->payload;
      item.completed_at_ms = event.at_ms;
      item.in_progress = false;
    } else {
      // Completed without a logged start: both times are the completion's, so the item shows no
      // duration.
      add_slot(SnapshotItem{event.at_ms, c->item_id, c->payload, event.at_ms, false});
    }
  } else if (std::holds_alternative<ev::AgentMessage>(p) || std::holds_alternative<ev::AgentMessageDelivery>(p) ||
             std::holds_alternative<ev::ReceptionChanged>(p)) {
    // Slots are never removed, so the position stays valid: with three items seen it is 3, which
    // puts the message after index 2 and before any later item.
    messages_.push_back(SnapshotMessage{p, event.at_ms, slots_.size()});
  }
}

// Moves the contents out, hence callable only on an rvalue. Items keep in_progress as folded;
// settle_items_for_state is a separate step.
FoldResult SnapshotFold::finish() && {
  FoldResult out;
  out.items.reserve(slots_.size());
  for (auto& slot : slots_) out.items.push_back(std::move(slot.item));
  out.recovery.pending.reserve(pending_.size());
  for (auto& [id, request] : pending_) out.recovery.pending.push_back(std::move(request));
  out.recovery.event_seq = event_seq_;
  out.recovery.last_at_ms = last_at_ms_;
  out.recovery.last_prompt_at_ms = last_prompt_at_ms_;
  out.recovery.attention_seq = attention_seq_;
  out.recovery.settings = std::move(settings_);
  out.recovery.open_turn = std::move(open_turn_);
  out.messages = std::move(messages_);
  return out;
}

std::vector<protocol::approvals::ApprovalRequest> SnapshotFold::pending() const {
  std::vector<protocol::approvals::ApprovalRequest> out;
  out.reserve(pending_.size());
  for (const auto& [id, request] : pending_) out.push_back(request);
  return out;
}

SnapshotFold SnapshotFold::seeded(SessionRecovery recovery) {
  SnapshotFold f;
  for (auto& request : recovery.pending) {
    // The key needs its own copy of the id, because the request is moved into the map with its id
    // inside.
    std::string id = request.id;
    f.pending_.insert_or_assign(std::move(id), std::move(request));
  }
  f.event_seq_ = recovery.event_seq;
  f.last_at_ms_ = recovery.last_at_ms;
  f.last_prompt_at_ms_ = recovery.last_prompt_at_ms;
  f.attention_seq_ = recovery.attention_seq;
  f.settings_ = std::move(recovery.settings);
  f.open_turn_ = std::move(recovery.open_turn);
  // Only the summary is restored. The transcript and current_turn_ start empty, even when
  // open_turn_ is set.
  return f;
}

SnapshotFold fold_events(const std::vector<Event>& events, bool with_items) {
  SnapshotFold f;
  for (const auto& e : events) f.push(e, with_items);
  return f;
}

void settle_items_for_state(std::vector<SnapshotItem>& items, protocol::ids::SessionState state) {
  // In any other state an item may still be running, so the flags stay as folded.
  if (state != protocol::ids::SessionState::idle) return;
  for (auto& item : items) item.in_progress = false;
}

}  // namespace qz::core::eventlog
