#include "adapters/agents/codex/delta_line.hpp"

#include <array>

#include "support/json/envelope.hpp"
#include "support/json/exact.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::codex::adapter {

// Read straight into the note: its strings are not moved again on the way out.
QZ_JSON_RECORD(DeltaNote, (thread_id, item_id, delta), .key("thread_id", "threadId").key("item_id", "itemId"))

namespace {

// The methods handle_notification maps to item deltas; the first four are text, the rest output.
constexpr std::array<std::string_view, 6> kDeltaMethods = {
    "item/agentMessage/delta",           "item/plan/delta",
    "item/reasoning/textDelta",          "item/reasoning/summaryTextDelta",
    "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
constexpr std::size_t kFirstOutput = 4;

// A field read only from an object: a record also reads an array, where the general path sees no members.
template <class T>
struct ObjectOnly {
  T value;
};
template <class T>
std::string qz_json_expect(const ObjectOnly<T>*) {
  return json::expectation<T>();
}
template <class S, class T>
void qz_json_read(S& s, ObjectOnly<T>& out) {
  if (s.peek() != json::Tok::object) json::fail_type(s, "a map");
  json::read_value(s, out.value);
}

struct StatusBody {
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> active_flags;
};
QZ_JSON_RECORD(StatusBody, (type, active_flags), .key("active_flags", "activeFlags"))

struct TurnBody {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<json::Value> error;
};
QZ_JSON_RECORD(TurnBody, (id, status, error))

struct TurnParams {
  std::optional<std::string> thread_id;
  std::optional<ObjectOnly<StatusBody>> status;
  std::optional<ObjectOnly<TurnBody>> turn;
};
QZ_JSON_RECORD(TurnParams, (thread_id, status, turn), .key("thread_id", "threadId"))

// In the order of TurnNote::Kind.
constexpr std::array<std::string_view, 3> kTurnMethods = {"thread/status/changed", "turn/started", "turn/completed"};

// Under `m`. Whether a note naming `thread` is the chat's own: side threads and sub-agents want the tree.
bool is_own_thread(const Shared& sh, std::string_view thread) {
  if (!sh.side_routes.empty() && sh.side_routes.contains(std::string(thread))) return false;
  return !sh.thread_id || thread == *sh.thread_id;
}

bool is_chat_thread(const Shared& sh, const std::optional<std::string>& thread) {
  return !thread || is_own_thread(sh, *thread);
}

// A delta's event built where it stays: the id and the text are moved in once, not through a chain of
// wrappers, each a move of its own, for the events a turn sends most.
protocol::events::EventPayload delta_payload(std::string item_id, bool output, std::string& text) {
  namespace ev = protocol::events;
  namespace it = protocol::items;
  ev::EventPayload payload(std::in_place_type<ev::ItemDelta>, std::move(item_id));
  auto& delta = std::get<ev::ItemDelta>(payload).delta;
  (output ? delta.emplace<it::OutputDelta>().text : std::get<it::TextDelta>(delta).text) = std::move(text);
  return payload;
}

// Under `m`. False when the note is not the chat's own thread's.
bool emit_note(Shared& sh, DeltaNote& note, std::string& raw) {
  if (!is_chat_thread(sh, note.thread_id)) return false;
  sh.emit(delta_payload(std::move(note.item_id), note.output, note.delta), std::move(raw));
  return true;
}

// The index in `methods` of the notification's method when `line` is one of those (no id) whose params read
// as `Params`; none for anything else.
template <class Params, std::size_t N>
std::optional<int> read_note(std::string_view line, const std::array<std::string_view, N>& methods, Params& params) {
  return json::read_envelope(
      line, {"method", "params", "id"},
      [&](std::string_view method) {
        for (std::size_t k = 0; k < N; ++k)
          if (method == methods[k]) return static_cast<int>(k);
        return -1;
      },
      params);
}

// One block of counts, `{"totalTokens":N,...,"reasoningOutputTokens":N}`, every count present.
bool exact_counts(json::ExactReader& r, map::TokenCounts& c) {
  std::uint64_t total, input, cached, write, output, reasoning;
  if (!(r.lit(R"({"totalTokens":)") && r.count(total) && r.lit(R"(,"inputTokens":)") && r.count(input) &&
        r.lit(R"(,"cachedInputTokens":)") && r.count(cached) && r.lit(R"(,"cacheWriteInputTokens":)") &&
        r.count(write) && r.lit(R"(,"outputTokens":)") && r.count(output) && r.lit(R"(,"reasoningOutputTokens":)") &&
        r.count(reasoning) && r.lit("}")))
    return false;
  c = map::TokenCounts{total, input, cached, write, output, reasoning};
  return true;
}

}  // namespace

std::optional<DeltaNote> read_delta_note(std::string_view line) {
  std::optional<DeltaNote> note(std::in_place);
  auto kind = read_note(line, kDeltaMethods, *note);
  if (!kind) return std::nullopt;
  note->output = static_cast<std::size_t>(*kind) >= kFirstOutput;
  return note;
}

std::optional<ExactDelta> read_exact_delta(std::string_view line) {
  json::ExactReader r(line);
  std::string_view method;
  // Every delta method starts "item/"; most other lines are told apart by their next bytes.
  if (!r.lit(R"({"method":"item/)") || !r.plain(method)) return std::nullopt;
  std::size_t kind = 0;
  while (kind < kDeltaMethods.size() && method != kDeltaMethods[kind].substr(5)) ++kind;
  if (kind == kDeltaMethods.size()) return std::nullopt;
  std::optional<ExactDelta> d(std::in_place);
  d->output = kind >= kFirstOutput;
  std::string_view turn;
  if (!(r.lit(R"(,"params":{"threadId":")") && r.plain(d->thread) && r.lit(R"(,"turnId":")") && r.plain(turn) &&
        r.lit(R"(,"itemId":")") && r.plain(d->item) && r.lit(R"(,"delta":")") && r.text(d->delta) &&
        r.lit(R"(},"emittedAtMs":)") && r.integer() && r.lit("}") && r.end()))
    return std::nullopt;
  return d;
}

std::optional<ExactMessageItem> read_exact_message_item(std::string_view line) {
  json::ExactReader r(line);
  std::optional<ExactMessageItem> m(std::in_place);
  if (r.lit(R"({"method":"item/started","params":{"item":{"type":"agentMessage","moderation":)")) m->completed = false;
  else if (r.lit(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","moderation":)"))
    m->completed = true;
  else return std::nullopt;
  // Inside the line, its params and the item: three levels.
  constexpr int kInItem = 3;
  if (!(r.value(kInItem) && r.lit(R"(,"id":")") && r.plain(m->id) && r.lit(R"(,"text":")") && r.text(m->text) &&
        r.lit(R"(,"phase":)") && r.value(kInItem) && r.lit(R"(,"memoryCitation":)") && r.value(kInItem) &&
        r.lit(R"(,"delivery":)") && r.value(kInItem) && r.lit(R"(,"questions":)") && r.value(kInItem) &&
        r.lit(R"(,"startedAtMs":)") && r.value(kInItem) && r.lit(R"(,"completedAtMs":)") && r.value(kInItem) &&
        r.lit(R"(},"threadId":")") && r.plain(m->thread) && r.lit(R"(,"turnId":")") && r.plain(m->turn)))
    return std::nullopt;
  constexpr int kInParams = 2;
  if (m->completed) {
    if (!(r.lit(R"(,"contentTokenCount":)") && r.value(kInParams) && r.lit(R"(,"completedAtMs":)") &&
          r.value(kInParams)))
      return std::nullopt;
  } else if (!(r.lit(R"(,"startedAtMs":)") && r.value(kInParams))) {
    return std::nullopt;
  }
  if (!(r.lit(R"(},"emittedAtMs":)") && r.integer() && r.lit("}") && r.end())) return std::nullopt;
  return m;
}

std::optional<ExactTokenUsage> read_exact_token_usage(std::string_view line) {
  json::ExactReader r(line);
  std::optional<ExactTokenUsage> u(std::in_place);
  map::TokenUsageReport& report = u->report;
  std::string_view turn;
  std::uint64_t window;
  if (!(r.lit(R"({"method":"thread/tokenUsage/updated","params":{"threadId":")") && r.plain(u->thread) &&
        r.lit(R"(,"turnId":")") && r.plain(turn) && r.lit(R"(,"tokenUsage":{"total":)") &&
        exact_counts(r, report.total) && r.lit(R"(,"last":)") && exact_counts(r, report.last.emplace()) &&
        r.lit(R"(,"modelContextWindow":)") && r.count(window) && r.lit(R"(}},"emittedAtMs":)") && r.integer() &&
        r.lit("}") && r.end()))
    return std::nullopt;
  report.has_usage = true;
  report.has_total = true;
  report.context_window = window;
  return u;
}

namespace {

bool emit_exact_delta(Shared& sh, std::string& line) {
  auto d = read_exact_delta(line);
  if (!d) return false;
  std::lock_guard l(sh.m);
  if (!is_own_thread(sh, d->thread)) return false;
  // The item's id is copied out before the line it points into moves.
  sh.emit(delta_payload(std::string(d->item), d->output, d->delta), std::move(line));
  return true;
}

// A message's item is not kept in the chat's table of started items, as other items are: only file changes
// and tool calls are looked up there later.
bool emit_exact_message_item(Shared& sh, std::string& line) {
  auto m = read_exact_message_item(line);
  if (!m) return false;
  namespace it = protocol::items;
  std::lock_guard l(sh.m);
  if (!is_own_thread(sh, m->thread)) return false;
  std::string id(m->id);
  it::ItemPayload payload = it::AgentMessage{{it::TextBlock{std::move(m->text)}}};
  if (m->completed) {
    sh.items.erase(id);
    sh.emit(protocol::events::ItemCompleted{std::move(id), std::move(payload)}, std::move(line));
  } else {
    std::string turn = sh.our_turn_id(std::string(m->turn)).value_or(std::string());
    sh.emit(protocol::events::ItemStarted{std::move(id), std::move(turn), std::move(payload)}, std::move(line));
  }
  return true;
}

bool emit_exact_token_usage(Shared& sh, std::string& line) {
  auto u = read_exact_token_usage(line);
  if (!u) return false;
  std::lock_guard l(sh.m);
  if (!is_own_thread(sh, u->thread)) return false;
  token_usage(sh, line, std::move(u->report));
  return true;
}

}  // namespace

bool emit_exact_line(Shared& sh, std::string& line) {
  return emit_exact_delta(sh, line) || emit_exact_message_item(sh, line) || emit_exact_token_usage(sh, line);
}

std::optional<TurnNote> read_turn_note(std::string_view line) {
  TurnParams params;
  auto kind = read_note(line, kTurnMethods, params);
  if (!kind) return std::nullopt;
  TurnNote note;
  note.kind = static_cast<TurnNote::Kind>(*kind);
  note.thread_id = std::move(params.thread_id);
  if (params.turn) {
    TurnBody& turn = params.turn->value;
    note.has_turn = true;
    note.turn_id = std::move(turn.id);
    note.turn_status = std::move(turn.status);
    if (turn.error) note.error = std::move(*turn.error);
  }
  if (params.status && params.status->value.type == "active") {
    note.active = true;
    for (const auto& flag : params.status->value.active_flags.value_or(std::vector<std::string>()))
      note.waiting_on_user = note.waiting_on_user || waits_on_user(flag);
  }
  return note;
}

std::optional<TurnNote> read_exact_turn_note(std::string_view line) {
  json::ExactReader r(line);
  TurnNote note;
  std::string_view thread, turn, status;
  if (r.lit(R"({"method":"thread/status/changed","params":{"threadId":")")) {
    note.kind = TurnNote::Kind::status_changed;
    if (!(r.plain(thread) && r.lit(R"(,"status":{"type":")") && r.plain(status))) return std::nullopt;
    note.active = status == "active";
    if (!(note.active ? r.lit(R"(,"activeFlags":[]}})") : r.lit("}}"))) return std::nullopt;
  } else {
    if (r.lit(R"({"method":"turn/started","params":{"threadId":")")) note.kind = TurnNote::Kind::turn_started;
    else if (r.lit(R"({"method":"turn/completed","params":{"threadId":")")) note.kind = TurnNote::Kind::turn_completed;
    else return std::nullopt;
    // Inside the line, its params and the turn: three levels.
    constexpr int kInTurn = 3;
    if (!(r.plain(thread) && r.lit(R"(,"turn":{"id":")") && r.plain(turn) && r.lit(R"(,"rootTurnId":)") &&
          r.value(kInTurn) && r.lit(R"(,"items":)") && r.value(kInTurn) && r.lit(R"(,"itemsView":)") &&
          r.value(kInTurn) && r.lit(R"(,"status":")") && r.plain(status) && r.lit(R"(,"error":null,"startedAt":)") &&
          r.value(kInTurn) && r.lit(R"(,"completedAt":)") && r.value(kInTurn) && r.lit(R"(,"durationMs":)") &&
          r.value(kInTurn) && r.lit("}}")))
      return std::nullopt;
    note.has_turn = true;
    note.turn_id = std::string(turn);
    note.turn_status = std::string(status);
  }
  if (!(r.lit(R"(,"emittedAtMs":)") && r.integer() && r.lit("}") && r.end())) return std::nullopt;
  note.thread_id = std::string(thread);
  return note;
}

Result<OutputLine> decode_output_line(std::string_view line) {
  if (auto note = read_exact_turn_note(line)) return std::move(*note);
  if (auto note = read_delta_note(line)) return std::move(*note);
  if (auto note = read_turn_note(line)) return std::move(*note);
  auto frame = codec::classify(line);
  if (!frame.ok()) return std::move(frame).error();
  return OutputLine{std::move(frame).value()};
}

namespace {

// Under `m`. False when the note is not the chat's own thread's; a thread whose usage is due for a refresh
// goes to `refresh`.
bool apply_note(Shared& sh, const TurnNote& note, const std::string& raw, std::optional<std::string>& refresh) {
  if (!is_chat_thread(sh, note.thread_id)) return false;
  switch (note.kind) {
    case TurnNote::Kind::status_changed: status_changed(sh, raw, note.active, note.waiting_on_user); break;
    case TurnNote::Kind::turn_started: turn_started(sh, raw, note.turn_id); break;
    case TurnNote::Kind::turn_completed:
      if (note.has_turn &&
          turn_completed(sh, raw, note.turn_id, note.turn_status, note.error, note.thread_id.has_value()))
        refresh = note.thread_id;
      break;
  }
  return true;
}

}  // namespace

void handle_output_line(const SharedPtr& sh, std::string raw, OutputLine line) {
  if (!std::holds_alternative<codec::Frame>(line)) {
    bool done = false;
    std::optional<std::string> refresh;
    {
      std::lock_guard l(sh->m);
      if (auto* note = std::get_if<DeltaNote>(&line)) done = emit_note(*sh, *note, raw);
      else done = apply_note(*sh, std::get<TurnNote>(line), raw, refresh);
    }
    if (done) {
      if (refresh) request_usage_refresh(sh, *refresh);
      return;
    }
    auto frame = codec::classify(raw);
    if (!frame.ok()) {
      log::warn(kTarget, "codex: unparseable frame, skipping (" + frame.error().message() + "): " + raw);
      return;
    }
    line = std::move(frame).value();
  }
  handle_frame(sh, std::move(raw), std::move(std::get<codec::Frame>(line)));
}

}  // namespace qz::adapters::agents::codex::adapter
