// What one OpenCode event of a known chat means for it: items from message parts, turn and state changes,
// permission and question requests, and answers given outside the daemon.

#include <regex>

#include "adapters/agents/opencode/map.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
using protocol::ids::SessionState;

namespace {

// Gives a reference into `v` or to a static null, so calls can be chained over missing levels:
// field(field(info, "time"), "updated") is null when "time" is absent. The reference is good only
// as long as `v` lives.
const json::Value& field(const json::Value& v, const char* key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto f = v.find(key);
  return f == v.end() ? kNull : *f;
}

// An empty string is a present value here; only a missing or non-string field gives nullopt.
std::optional<std::string> text_field(const json::Value& v, const char* key) {
  const auto& f = field(v, key);
  if (f.is_string()) return f.get<std::string>();
  return std::nullopt;
}

// The whole title has to match, so one that merely begins with "New session - " still counts as a
// real title.
bool default_title(std::string_view t) {
  static const std::regex kDefault(R"((New session - |Child session - )\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  return std::regex_match(t.begin(), t.end(), kDefault);
}

void handle_message_updated(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw) {
  const auto& info = field(props, "info");
  auto id = text_field(info, "id");
  auto role = text_field(info, "role");
  {
    std::lock_guard l(s->m);
    if (id && role) s->message_roles[*id] = *role;
    // Ties the turn to the first user message seen while it has no message id; later user messages
    // leave the tie alone. The diff requests and fill_pending_from_message depend on this id.
    if (role && *role == "user" && s->current_turn && !s->turn_message_id && id) {
      s->turn_message_id = id;
      if (auto it = s->handing.find(*s->current_turn); it != s->handing.end()) {
        // Tells whoever waits on this turn's entry that the message has arrived. The entry is
        // erased at once, so the signal goes out once.
        it->second.send(true);
        s->handing.erase(it);
      }
    }
    if (role && *role == "assistant" && info.contains("tokens")) s->last_tokens = info["tokens"];
  }
  // Comes after the block above for two reasons: the id set there is what the call compares
  // against, and the call takes `s->m` itself.
  if (role && *role == "user" && fill_pending_from_message(s, info, raw)) {
    std::optional<std::string> idle;
    {
      std::lock_guard l(s->m);
      // Taking the report out under the lock lets one path claim it. end_turn_without_diffs does
      // the same, and whichever finds it empty does nothing.
      idle = std::exchange(s->idle_waiting, std::nullopt);
    }
    if (idle) finish_turn_idle(s, std::nullopt, *idle);
  }
  if (role && *role == "assistant") {
    merge_live_message(s, info, raw);
    const auto& error = field(info, "error");
    if (!error.is_null()) s->emit(ev::Notice{"error", json::dump(error)}, raw);
  }
}

// With a turn running, the error ends it and completes its open parts; without one it becomes a
// plain notice.
void handle_session_error(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw) {
  std::string message =
      props.is_object() && props.contains("error") ? json::dump(props["error"]) : "opencode reported a session error";
  std::optional<std::string> turn;
  std::vector<ev::ItemCompleted> ended;
  {
    std::lock_guard l(s->m);
    turn = std::exchange(s->current_turn, std::nullopt);
    if (turn) {
      s->turn_message_id.reset();
      ended = end_open_parts(*s, turn);
    }
    // The first test matters: with no turn and no interruption both optionals are empty and would
    // compare equal, turning a real error message into "interrupted".
    if (turn && turn == s->interrupting_turn) message = "interrupted";
  }
  // Items are completed before the turn fails, so that none is left open once the turn is over.
  for (auto& e : ended) s->emit(std::move(e), raw);
  if (turn) s->emit(ev::TurnFailed{*turn, message, std::nullopt}, raw);
  else s->emit(ev::Notice{"error", message}, raw);
}

}  // namespace

// Compares and stores under one lock, so a repeated report of the same state emits nothing.
void publish_state(const std::shared_ptr<SessionCtx>& s, SessionState state, const std::string& raw) {
  {
    std::lock_guard l(s->m);
    if (s->state == state) return;
    s->state = state;
  }
  s->emit(ev::StateChanged{state}, raw);
}

// An open approval outranks what the server says: "busy" with one pending still gives
// requires_action. The lock is let go before publish_state, which takes it again.
void publish_activity(const std::shared_ptr<SessionCtx>& s, bool running, const std::string& raw) {
  SessionState state;
  {
    std::lock_guard l(s->m);
    state = !s->pending_approvals.empty() ? SessionState::requires_action
                                          : (running ? SessionState::running : SessionState::idle);
  }
  publish_state(s, state, raw);
}

namespace {

// Whether a task call's presentation still lacks what its child session can tell.
bool lacks_task_identity(const protocol::items::ItemPayload& payload) {
  const auto* call = std::get_if<protocol::items::ToolCall>(&payload);
  return call != nullptr && call->kind == protocol::items::ToolKind::task && call->presentation &&
         (!call->presentation->task_label || !call->presentation->agent_type);
}

// False for anything but a file change, so other kinds of item never cause a diff request.
bool lacks_diff(const protocol::items::ItemPayload& payload) {
  const auto* change = std::get_if<protocol::items::FileChange>(&payload);
  return change != nullptr && change->diff.unified.empty();
}

// Announces a part's start and (when terminal) its completion, each once.
void announce_part(const std::shared_ptr<SessionCtx>& s, const std::string& id, protocol::items::ItemPayload payload,
                   bool terminal, const std::string& raw) {
  std::string turn;
  bool started = false;
  bool completed = false;
  {
    std::lock_guard l(s->m);
    turn = s->current_turn.value_or("");
    // `insert` reports whether the id was new, which makes each announcement happen once. A part
    // first seen when already terminal gets both events from one call; a repeat of it gets
    // neither.
    started = s->started_parts.insert(id).second;
    if (terminal) {
      completed = s->completed_parts.insert(id).second;
      s->open_parts.completed(id);
    } else if (!s->completed_parts.contains(id)) {
      s->open_parts.started(id, turn, payload);
    }
  }
  // The start event takes a copy of the payload because the completion below moves it away.
  if (started) s->emit(ev::ItemStarted{id, turn, payload}, raw);
  if (completed) s->emit(ev::ItemCompleted{id, std::move(payload)}, raw);
}

// Takes its arguments by value since it may run after the caller has returned. The `terminal` flag
// picks at most one lookup: the child session for a running task call, or the diff for a finished
// file change.
rt::awaitable<void> announce_part_after_lookups(http::Client client, std::shared_ptr<SessionCtx> s, std::string id,
                                                protocol::items::ItemPayload payload, bool terminal, std::string raw) {
  if (!terminal && lacks_task_identity(payload)) {
    auto identified = co_await resolve_task_identity(client, s, std::move(payload));
    payload = std::move(identified);
  }
  if (terminal && lacks_diff(payload)) {
    auto filled = co_await fill_file_change_diff(client, s, std::move(payload));
    payload = std::move(filled);
    if (lacks_diff(payload)) {
      std::lock_guard l(s->m);
      // Has to happen before announce_part, which adds the id to `completed_parts` and would make
      // this test fail. The item is still announced now, without a diff; a second ItemCompleted
      // with the same id follows if a diff turns up.
      if (!s->completed_parts.contains(id)) s->pending_diffs.insert_or_assign(id, payload);
    }
  }
  announce_part(s, id, std::move(payload), terminal, raw);
}

// Bounds how long an idle report waits for the change list: `diff_limit` from when the asking is done.
rt::awaitable<void> end_turn_without_diffs(std::shared_ptr<SessionCtx> s, std::string turn) {
  for (;;) {
    co_await rt::sleep_for(s->diff_limit);
    std::optional<std::string> idle;
    {
      std::lock_guard l(s->m);
      // Another turn, or none, is current: this one has ended some other way and the timer has
      // nothing left to do.
      if (s->current_turn != turn) co_return;
      // The request for the change list is still out, so finish_turn_after_diffs has not yet
      // decided whether to hold the report. Wait one more full interval.
      if (s->idle_asking) continue;
      idle = std::exchange(s->idle_waiting, std::nullopt);
    }
    if (idle) finish_turn_idle(s, std::optional<std::optional<std::string>>(turn), *idle);
    co_return;
  }
}

// Ends the turn once the file changes without a diff have one: from the change list asked for now, else from
// the turn's message once the server has worked its list out (see `idle_waiting`).
rt::awaitable<void> finish_turn_after_diffs(http::Client client, std::shared_ptr<SessionCtx> s, std::string turn,
                                            std::string raw) {
  auto unfilled = co_await flush_pending_diffs(s, client);
  bool held = false;
  {
    std::lock_guard l(s->m);
    // The turn may have ended while the request was out, for instance through a session error. Its
    // items must not be put back into a later turn's map.
    if (s->current_turn != turn) co_return;
    s->idle_asking = false;
    // `merge` does not overwrite: where an id was put aside again during the request, the newer
    // item stays and the older one remains in `unfilled`.
    s->pending_diffs.merge(unfilled);
    // Holding makes sense only with a message id, because fill_pending_from_message finds the
    // turn's message by it. Otherwise the turn ends right away, diffs or not.
    held = !s->pending_diffs.empty() && s->turn_message_id;
    if (held) s->idle_waiting = raw;
  }
  if (!held) finish_turn_idle(s, std::optional<std::optional<std::string>>(turn), raw);
}

}  // namespace

// Announces the part at once and returns nullopt, or, when a lookup is needed first, returns the
// coroutine that will announce it. Nothing has been announced in that second case, so the caller
// must see that it runs.
Followup emit_part_update(OpencodeServer* server, const std::shared_ptr<SessionCtx>& s, const json::Value& part,
                          const std::string& raw) {
  auto id = text_field(part, "id");
  if (!id) return std::nullopt;
  // Stands when the part's message has not been seen yet, which is why the roles recorded from
  // "message.updated" matter for a user's parts.
  std::string role = "assistant";
  {
    std::lock_guard l(s->m);
    if (auto mid = text_field(part, "messageID"))
      if (auto f = s->message_roles.find(*mid); f != s->message_roles.end()) role = f->second;
  }
  auto payload = map::part_to_item_payload(part, role);
  if (!payload) return std::nullopt;
  bool terminal = map::part_is_terminal(part);
  if (server != nullptr) {
    bool completes = false;
    bool unstarted = false;
    {
      std::lock_guard l(s->m);
      // A repeated terminal update is ruled out here, as announce_part would emit nothing for it
      // and the request would be wasted.
      completes = terminal && !s->completed_parts.contains(*id) && lacks_diff(*payload);
      unstarted = !s->started_parts.contains(*id);
    }
    // A later update of a started call announces nothing: looking it up again would only claim another
    // call's child.
    if (completes || (!terminal && unstarted && lacks_task_identity(*payload)))
      return announce_part_after_lookups(server->client, s, *id, std::move(*payload), terminal, raw);
  }
  announce_part(s, *id, std::move(*payload), terminal, raw);
  return std::nullopt;
}

// Does not lock: the caller must hold `s.m`, as handle_session_error does. Marking the ids as both
// started and completed makes later updates of these parts silent.
std::vector<ev::ItemCompleted> end_open_parts(SessionCtx& s, const std::optional<std::string>& turn) {
  auto ended = s.open_parts.end(turn);
  for (const auto& e : ended) {
    s.started_parts.insert(e.item_id);
    s.completed_parts.insert(e.item_id);
  }
  return ended;
}

// The outer optional of `expected` says whether to check at all, the inner one which turn must be
// current. Passing nullopt finishes whatever turn there is; passing a turn makes a late call
// harmless once that turn is gone. Without a turn, only the idle state is published.
void finish_turn_idle(const std::shared_ptr<SessionCtx>& s, std::optional<std::optional<std::string>> expected,
                      const std::string& raw) {
  std::optional<std::string> turn;
  std::optional<ev::TokenUsage> usage;
  {
    std::lock_guard l(s->m);
    if (expected && *expected != s->current_turn) return;
    // Clearing the turn under the lock means that of two callers racing to end it, one emits
    // TurnCompleted and the other finds no turn.
    turn = std::exchange(s->current_turn, std::nullopt);
    // Withdraws a held report, so that neither the timer nor the message path acts on it
    // afterwards.
    s->idle_waiting.reset();
    if (turn) {
      s->turn_message_id.reset();
      if (s->last_tokens) usage = map::map_token_usage(*s->last_tokens, s->model);
    }
  }
  if (turn) s->emit(ev::TurnCompleted{*turn, std::move(usage)}, raw);
  publish_state(s, SessionState::idle, raw);
}

void handle_permission_asked(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw) {
  auto request_id = text_field(props, "id");
  if (!request_id) return;
  ap::ApprovalRequest request;
  {
    std::lock_guard l(s->m);
    // A request already known under this id is not asked again, so a repeated event causes no
    // second approval.
    if (s->approval_ids.contains(*request_id)) return;
    std::string approval_id = ap::new_approval_id();
    // The two maps point at each other: `approval_ids` leads from the server's request id to ours,
    // and `pending_approvals` from ours back to the server's.
    s->approval_ids[*request_id] = approval_id;
    s->pending_approvals[approval_id] = PendingApproval{*request_id, std::nullopt};
    request =
        map::permission_asked_to_request(props, s->session_id, s->current_turn.value_or(""), approval_id, s->directory);
  }
  s->emit(ev::ApprovalRequested{std::move(request)}, raw);
  publish_state(s, SessionState::requires_action, raw);
}

void handle_question_asked(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw) {
  auto request_id = text_field(props, "id");
  if (!request_id) request_id = text_field(props, "requestID");
  if (!request_id) return;
  ap::ApprovalRequest request;
  {
    std::lock_guard l(s->m);
    // Recorded before the duplicate test, so a question already known still gets into the snapshot
    // set.
    if (s->question_snapshot) s->question_snapshot->insert(*request_id);
    if (s->approval_ids.contains(*request_id)) return;
    std::string approval_id = ap::new_approval_id();
    request = map::question_asked_to_request(props, s->session_id, s->current_turn.value_or(""), approval_id);
    s->approval_ids[*request_id] = approval_id;
    // Keeps a copy of the question itself, taken before `request` is moved into the event below. A
    // permission has no such part and stores nullopt.
    s->pending_approvals[approval_id] =
        PendingApproval{*request_id, std::get<ap::InteractionSubject>(request.subject).request};
  }
  s->emit(ev::ApprovalRequested{std::move(request)}, raw);
  publish_state(s, SessionState::requires_action, raw);
}

// `said` is the answer the event carries. A null pointer means the answer is not known, which
// differs from a pointer to a JSON null, the value used for a rejected question.
void resolve_external_approval(const std::shared_ptr<SessionCtx>& s, const json::Value& props, std::string summary,
                               bool is_question, const std::string& raw, const json::Value* said) {
  auto request_id = text_field(props, "requestID");
  if (!request_id) request_id = text_field(props, "id");
  if (!request_id) return;
  std::string approval_id;
  std::string line = raw;
  bool back_to_running = false;
  {
    std::lock_guard l(s->m);
    if (is_question && s->question_snapshot) s->question_snapshot->insert(*request_id);
    auto f = s->approval_ids.find(*request_id);
    if (f == s->approval_ids.end()) return;
    approval_id = f->second;
    if (auto in_flight = s->responses_in_flight.find(approval_id); in_flight != s->responses_in_flight.end()) {
      auto& ours = in_flight->second;
      if (said == nullptr) {
        // Whose answer it was is known when ours is replied to.
        if (!ours.external) ours.external = summary;
        return;
      }
      // Resolved now, in the stream's order: the turn goes on as soon as the server has the answer, often
      // before our request's reply arrives.
      ours.settled = true;
      // The event echoes our own answer, so it is reported with our summary and raw line. If ours
      // was "once" and the event says "reject", the summary stays "external:reject".
      if (*said == ours.said) {
        summary = ours.summary;
        line = ours.raw;
      }
    }
    s->approval_ids.erase(f);
    // Already resolved elsewhere: the request id is forgotten, but no second ApprovalResolved goes
    // out.
    if (s->pending_approvals.erase(approval_id) == 0) return;
    // Only the last open approval lets the turn go on. With two pending, answering the first
    // leaves the state at requires_action.
    back_to_running = s->pending_approvals.empty() && s->current_turn && s->state != SessionState::running;
  }
  s->emit(ev::ApprovalResolved{approval_id, std::move(summary)}, line);
  if (back_to_running) publish_state(s, SessionState::running, line);
}

// When `expected` is given, it must equal the number of snapshots applied so far; if another was
// applied in between, this one is dropped as outdated.
void apply_session_snapshot(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw,
                            std::optional<std::uint64_t> expected) {
  std::optional<std::string> title;
  {
    std::lock_guard l(s->m);
    if (expected && *expected != s->snapshots_applied) return;
    const auto& updated = field(field(info, "time"), "updated");
    if (updated.is_number_unsigned()) {
      auto u = updated.get<std::uint64_t>();
      // Drops a snapshot older than the last one applied. After 200, one stamped 150 is ignored
      // and another 200 is still taken; one without a usable time is applied without this check.
      if (s->title_updated && u < *s->title_updated) return;
      s->title_updated = u;
    }
    ++s->snapshots_applied;
    if (auto t = text_field(info, "title")) {
      std::string trimmed(text::trim(*t));
      // Blank, placeholder and unchanged titles are passed over, so a title once set is not
      // replaced by a default one.
      if (!trimmed.empty() && !default_title(trimmed) && s->title != trimmed) {
        s->title = trimmed;
        title = trimmed;
      }
    }
  }
  if (title) s->emit(ev::SessionTitle{*title}, raw);
  bool totals;
  {
    // Usage has a mutex of its own, taken after `s->m` is released, so the two are not nested
    // here.
    std::lock_guard l(s->usage_m);
    totals = map::merge_session_totals(s->usage, info);
  }
  if (totals) publish_usage(s, raw);
  // What the running turn actually runs on, when it differs from what was last reported.
  auto [model, variant] = session_model(field(info, "model"));
  if (!model) return;
  std::optional<std::string> new_model;
  // The outer optional says that the variant changed, the inner one holds the new value. A change
  // from "high" to none is thus still reported, as an empty effort.
  std::optional<std::optional<std::string>> new_variant;
  {
    std::lock_guard l(s->m);
    if (!s->current_turn || !s->turn_run) return;
    auto& run = *s->turn_run;
    if (run.model != model) {
      // A model chosen by override stays as the session's model. What the run uses is still
      // recorded and emitted below.
      if (!s->selection.model_override) s->model = model;
      run.model = model;
      new_model = model;
    }
    if (run.variant != variant) {
      s->effort = variant;
      run.variant = variant;
      new_variant = variant;
    }
  }
  if (new_model) s->emit(ev::SessionModel{*new_model}, raw);
  if (new_variant) s->emit(ev::SessionEffort{*new_variant}, raw);
}

// A branch may leave a follow-up to run. It goes to `later` when the caller gave one, to keep its
// own order, and is otherwise spawned on the server's tasks. Without a server no branch makes one.
void map_and_emit(const std::string& raw, OpencodeServer* server, const std::shared_ptr<SessionCtx>& s,
                  const std::string& type, const json::Value& props, Followup* later) {
  Followup next;
  if (type == "message.part.updated") {
    next = emit_part_update(server, s, field(props, "part"), raw);
  } else if (type == "message.part.delta") {
    auto part = text_field(props, "partID");
    auto which = text_field(props, "field");
    auto delta = text_field(props, "delta");
    if (!part || !which || !delta) return;
    // Only the field "text" is taken as text; a delta for any other field counts as output.
    protocol::items::ItemDelta d = *which == "text" ? protocol::items::ItemDelta{protocol::items::TextDelta{*delta}}
                                                    : protocol::items::ItemDelta{protocol::items::OutputDelta{*delta}};
    {
      std::lock_guard l(s->m);
      // Passed on before the event below moves the delta away.
      s->open_parts.delta(*part, d);
    }
    s->emit(ev::ItemDelta{*part, std::move(d)}, raw);
  } else if (type == "message.updated") {
    handle_message_updated(s, props, raw);
  } else if (type == "session.status") {
    auto status = text_field(field(props, "status"), "type").value_or("");
    // "retry" counts as running, and an unknown or missing status as idle. This changes the state
    // alone; the turn itself ends on "session.idle".
    publish_activity(s, status == "busy" || status == "retry", raw);
  } else if (type == "session.idle") {
    std::optional<std::string> turn;
    if (server != nullptr) {
      std::lock_guard l(s->m);
      if (!s->pending_diffs.empty() && s->current_turn) {
        turn = s->current_turn;
        // Set under the same lock that found the pending items and before the timer is spawned, so
        // the timer cannot run out while the change list is still being asked for.
        s->idle_asking = true;
      }
    }
    if (turn) {
      next = finish_turn_after_diffs(server->client, s, *turn, raw);
      // Runs beside the follow-up and bounds the wait even if the turn's message never brings a
      // list.
      server->tasks.spawn(server->ex, end_turn_without_diffs(s, *turn));
    } else {
      finish_turn_idle(s, std::nullopt, raw);
    }
  } else if (type == "session.error") {
    handle_session_error(s, props, raw);
  } else if (type == "session.updated") {
    apply_session_snapshot(s, field(props, "info"), raw);
  } else if (type == "permission.asked") {
    handle_permission_asked(s, props, raw);
  } else if (type == "permission.replied") {
    resolve_external_approval(s, props, "external:" + text_field(props, "reply").value_or(""), false, raw,
                              &field(props, "reply"));
  } else if (type == "question.asked") {
    handle_question_asked(s, props, raw);
  } else if (type == "question.replied") {
    resolve_external_approval(s, props, "external:answered", true, raw, &field(props, "answers"));
  } else if (type == "question.rejected") {
    // A JSON null behind a valid pointer: a rejection counts as a known answer and is compared
    // with ours.
    static const json::Value rejected;
    resolve_external_approval(s, props, "external:rejected", true, raw, &rejected);
  } else if (type == "message.part.removed" || type == "message.removed" || type == "session.diff" ||
             type == "session.created" || type == "session.deleted") {
    // Nothing in the transcript changes.
  } else {
    log::debug("opencode::unmapped", "unhandled event type `" + type + "`");
  }
  if (!next) return;
  if (later != nullptr) *later = std::move(next);
  else if (server != nullptr) server->tasks.spawn(server->ex, std::move(*next));
}

// Keeps the order of the messages and any repeated ids; a message without a parts array or a part
// without an id adds nothing.
std::vector<std::string> part_ids(const std::vector<json::Value>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) {
    const auto& parts = field(message, "parts");
    if (!parts.is_array()) continue;
    for (const auto& part : parts)
      if (auto id = text_field(part, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

// Emits the stored parts as completed items, without start events, leaving out those whose ids are
// in `logged`.
void replay_history(const std::shared_ptr<SessionCtx>& s, const std::vector<json::Value>& messages,
                    const std::vector<std::string>& logged) {
  // Holds views into the strings of `logged`, which must stay unchanged while this runs.
  const std::set<std::string_view> known(logged.begin(), logged.end());
  std::size_t count = 0;
  for (const auto& message : messages) {
    const auto& info = field(message, "info");
    std::string role = text_field(info, "role").value_or("assistant");
    {
      std::lock_guard l(s->m);
      if (auto id = text_field(info, "id")) s->message_roles[*id] = role;
      // Each assistant message overwrites the last, so the counts of the final one in the list
      // remain.
      if (role == "assistant" && info.is_object() && info.contains("tokens")) s->last_tokens = info["tokens"];
    }
    const auto& parts = field(message, "parts");
    if (!parts.is_array()) continue;
    for (const auto& part : parts) {
      auto id = text_field(part, "id");
      if (!id) continue;
      auto item = map::part_to_item_payload(part, role);
      if (!item) continue;
      {
        std::lock_guard l(s->m);
        // Done for known parts as well: a live update of an old part would otherwise announce it
        // as new.
        s->started_parts.insert(*id);
        s->completed_parts.insert(*id);
      }
      // The chat has it already: completing it again would only repeat it on every start of its harness.
      if (known.contains(*id)) continue;
      s->emit(ev::ItemCompleted{*id, std::move(*item)}, json::dump(part));
      ++count;
    }
  }
  log::debug(kTarget, "opencode: replayed " + std::to_string(count) + " history parts of session " + s->opencode_id +
                          " on resume");
}

}  // namespace qz::adapters::agents::opencode::adapter
