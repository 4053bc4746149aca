// What the app-server reports of the chat's thread, mapped into the chat's events: turns, items and their
// streamed text, and the thread's state, name, goal, settings, usage and notices.

#include "adapters/agents/codex/map.hpp"
#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;
namespace it = protocol::items;
using protocol::ids::SessionState;
using read::member;

// Clears the last turn's token report even when the id is missing, so a turn never completes with
// its predecessor's usage. A native id that is already mapped is announced under our id; any other
// gets a new one, recorded in both directions so that later notifications and requests can
// translate it.
void turn_started(Shared& sh, const std::string& raw, const std::optional<std::string>& native) {
  sh.token_usage.reset();
  if (!native) return;
  if (auto ours = sh.our_turn_id(*native)) {
    sh.emit(ev::TurnStarted{*ours}, raw);
    return;
  }
  std::string ours = "t-" + text::uuid_v4();
  sh.turn_ids[*native] = ours;
  sh.native_turn_ids[ours] = *native;
  // `emplace` replaces whatever turn was held as active. The branch above for known turns leaves
  // `active_turn` as it is.
  sh.active_turn.emplace(ours, *native);
  log::debug(kTarget, "codex: registering server-started turn " + *native + " as " + ours);
  sh.emit(ev::TurnStarted{ours}, raw);
}

void end_open_items(Shared& sh, const std::optional<std::string>& turn, const std::string& raw) {
  for (auto& ended : sh.open_items.end(turn)) {
    // The tracker reads `item_id` before the record is moved into the event, so these two calls
    // can't be swapped.
    sh.subs.ended(ended.item_id);
    sh.emit(std::move(ended), raw);
  }
}

// Gives true only for a tracked turn that completed and whose notification named a thread; the
// caller then asks for fresh usage. An untracked turn returns before any shared state changes.
bool turn_completed(Shared& sh, const std::string& raw, const std::optional<std::string>& native,
                    const std::optional<std::string>& status_text, const json::Value& error, bool has_thread) {
  if (!native) return false;
  auto ours = sh.our_turn_id(*native);
  if (!ours) {
    log::warn(kTarget, "codex: turn/completed for untracked native turn " + *native);
    return false;
  }
  // Compared by native id, so the late end of an older turn doesn't clear the one now running.
  if (sh.active_turn && sh.active_turn->second == *native) sh.active_turn.reset();
  // A missing status becomes empty text, matches none of the cases and ends at the warning below
  // with no turn event.
  const std::string status = status_text.value_or(std::string());
  if (status == "completed") {
    std::optional<ev::TokenUsage> usage;
    // The usage comes from the last report since the turn started. Failed and interrupted turns
    // carry none; their report stays until the next `turn_started` clears it.
    if (sh.token_usage) usage = map::map_token_usage(*sh.token_usage, sh.model);
    sh.token_usage.reset();
    sh.emit(ev::TurnCompleted{*ours, usage}, raw);
    return has_thread;
  }
  if (status == "failed" || status == "interrupted") {
    // Codex leaves what was still streaming without an end: it ends here, before the turn.
    end_open_items(sh, ours, raw);
  }
  if (status == "failed") {
    auto message = read::str(error, "message").value_or("turn failed");
    sh.emit(ev::TurnFailed{*ours, message, map::turn_error_code(error, sh.usage)}, raw);
    return false;
  }
  if (status == "interrupted") {
    sh.emit(ev::TurnFailed{*ours, "interrupted", std::nullopt}, raw);
    return false;
  }
  log::warn(kTarget, "codex: turn/completed with unexpected status `" + status + "`");
  return false;
}

bool waits_on_user(std::string_view flag) { return flag == "waitingOnApproval" || flag == "waitingOnUserInput"; }

// Waiting matters only for an active thread: active and waiting gives `requires_action`, active
// alone `running`, and an inactive thread is `idle` whatever its flags.
void status_changed(Shared& sh, const std::string& raw, bool active, bool waiting_on_user) {
  SessionState state = SessionState::idle;
  if (active) state = waiting_on_user ? SessionState::requires_action : SessionState::running;
  sh.state = state;
  sh.emit(ev::StateChanged{state}, raw);
}

namespace {

void emit_all(Shared& sh, std::vector<ev::EventPayload> events, const std::string& raw) {
  for (auto& e : events) sh.emit(std::move(e), raw);
}

// Empty text stands for both a missing turn id and one that isn't mapped, so an item outside a
// known turn is still reported.
std::string turn_of(const Shared& sh, const json::Value& params) {
  auto native = read::str(params, "turnId");
  if (!native) return {};
  return sh.our_turn_id(*native).value_or(std::string());
}

void read_turn_started(Shared& sh, const std::string& raw, const json::Value& params) {
  turn_started(sh, raw, read::str_at(params, "/turn/id"));
}

// True when a usage refresh is due (asked for after the lock is released).
bool read_turn_completed(Shared& sh, const std::string& raw, const json::Value& params) {
  const auto* turn = member(params, "turn");
  if (turn == nullptr || !turn->is_object()) return false;
  static const json::Value kNull;
  // A turn without an error passes `kNull`, in which `read::str` finds no members. It is static
  // and passed by reference, so neither case copies a value.
  const auto* err = member(*turn, "error");
  return turn_completed(sh, raw, read::str(*turn, "id"), read::str(*turn, "status"), err ? *err : kNull,
                        read::str(params, "threadId").has_value());
}

void item_started(Shared& sh, const std::string& raw, json::Value& params) {
  const auto* item = member(params, "item");
  if (item == nullptr || !item->is_object()) return;
  auto id = read::str(*item, "id");
  if (!id) return;
  auto type = read::text(*item, "type");
  if (type == "userMessage") return;
  std::string turn = turn_of(sh, params);
  // Sub-agent activity goes to the tracker, which decides what events it yields; it is not stored
  // in `sh.items`.
  if (type == "subAgentActivity") {
    emit_all(sh, sh.subs.activity(*item, turn), raw);
    return;
  }
  // Must come before the move below: `item` points into `params`, and the move empties what it
  // points at.
  auto payload = map::map_item_payload(*item);
  // The params are this line's own: the item moves into the table instead of being copied.
  sh.items[*id] = std::move(*params.find("item"));
  sh.emit(ev::ItemStarted{*id, std::move(turn), std::move(payload)}, raw);
}

void item_completed(Shared& sh, const std::string& raw, const json::Value& params) {
  const auto* item = member(params, "item");
  if (item == nullptr || !item->is_object()) return;
  auto id = read::str(*item, "id");
  if (!id) return;
  // Done before the type is looked at, so the table drops the item whichever branch follows.
  sh.items.erase(*id);
  auto type = read::text(*item, "type");
  if (type == "userMessage") return;
  if (type == "subAgentActivity") {
    emit_all(sh, sh.subs.activity(*item, turn_of(sh, params)), raw);
    return;
  }
  sh.emit(ev::ItemCompleted{*id, map::map_item_payload(*item)}, raw);
}

void delta(Shared& sh, const std::string& raw, const json::Value& params, bool output) {
  auto item = read::str(params, "itemId");
  auto text = read::str(params, "delta");
  // Both members must be strings, but an empty delta still passes and is emitted.
  if (!item || !text) return;
  it::ItemDelta d = output ? it::ItemDelta{it::OutputDelta{*text}} : it::ItemDelta{it::TextDelta{*text}};
  sh.emit(ev::ItemDelta{*item, std::move(d)}, raw);
}

// Starts from idle: a missing status, or any type other than "active", is reported as idle. One
// waiting flag among the active flags is enough to mean the user is needed, and entries that
// aren't strings are ignored.
void read_status_changed(Shared& sh, const std::string& raw, const json::Value& params) {
  const auto* status = member(params, "status");
  bool active = false;
  bool waiting = false;
  if (status && read::str(*status, "type") == "active") {
    active = true;
    if (const auto* flags = member(*status, "activeFlags"); flags && flags->is_array())
      for (const auto& f : *flags)
        waiting = waiting || (f.is_string() && waits_on_user(f.get_ref<const std::string&>()));
  }
  status_changed(sh, raw, active, waiting);
}

void name_updated(Shared& sh, const std::string& raw, const json::Value& params) {
  // Stricter than the routing in `handle_notification`, which lets a notification without a thread
  // id through: here the id must be present and equal to the chat's own.
  if (!sh.thread_id || read::str(params, "threadId") != sh.thread_id) return;
  auto name = requests::native_title(member(params, "threadName"));
  if (!name) return;
  // A name equal to the generated title is that title coming back, so it isn't reported. The mark
  // is used up once; the same name arriving again later is emitted as a title.
  if (sh.generated_title == name) {
    sh.generated_title.reset();
    return;
  }
  sh.emit(ev::SessionTitle{*name}, raw);
}

// Follows only the servers listed in `sh.mcp_servers`. The status may be a plain string or an
// object: {"state": "failed", "error": "timeout"} ends up as "failed: timeout" in the notice,
// while the string "failed" gives no detail.
void mcp_status(Shared& sh, const std::string& raw, const json::Value& params) {
  auto name = read::text(params, "name");
  if (std::find(sh.mcp_servers.begin(), sh.mcp_servers.end(), name) == sh.mcp_servers.end()) return;
  const auto* status = member(params, "status");
  std::string state = "unknown";
  std::string detail;
  if (status && status->is_string()) {
    state = status->get<std::string>();
  } else if (status) {
    if (auto s = read::str(*status, "state")) state = *s;
    // An `error` member rules out `reason` even when it isn't a string; the detail is then left
    // empty.
    if (const auto* e = member(*status, "error")) {
      if (e->is_string()) detail = ": " + e->get<std::string>();
    } else if (auto r = read::str(*status, "reason")) {
      detail = ": " + *r;
    }
  }
  log::debug(kTarget, "codex: gateway MCP server `" + name + "` is " + state);
  if (state != "failed" && state != "cancelled") return;
  // The insert succeeds once per name, so a server that reports "failed" and then "cancelled"
  // gives a single notice.
  if (!sh.failed_mcp_servers.insert(name).second) return;
  sh.emit(ev::Notice{"warn", "The `" + name + "` MCP server didn't start (" + state + detail +
                                 "); its tools aren't available in this chat."},
          raw);
}

}  // namespace

void token_usage(Shared& sh, const std::string& raw, map::TokenUsageReport report) {
  bool changed = map::merge_thread_token_usage(sh.usage, report);
  // The call stands left of `||` so that it runs even when `changed` is already true; the other
  // way round, the cost would miss every report that changed the usage. `report` is moved away
  // only after both merges have read it.
  changed = sh.cost.merge(sh.usage, report, sh.model) || changed;
  sh.token_usage = std::move(report);
  if (changed) sh.emit(ev::SessionUsage{sh.usage}, raw);
}

// Settles which model and effort the chat shows. A given effort is taken as it is. Without one,
// the effort follows from the given model, or the current one if none is given: a model with known
// efforts or a default yields its default effort, a listed model with neither reports no effort,
// and an unlisted one leaves the effort alone. So moving from "high" to a listed model without
// efforts clears it, while moving to an unknown model keeps "high".
void report_selection(Shared& sh, const std::optional<std::string>& model, const std::optional<std::string>& effort,
                      const std::string& raw) {
  // An empty catalog stays empty: promoting into it would offer a selection holding just the
  // running model. The promotion comes before `find` below, so the model has an entry by then.
  if (model && !sh.catalog.empty()) sh.catalog.promote(*model);
  std::optional<std::string> reference = model ? model : sh.model;
  bool report = false;
  std::optional<std::string> settled;
  if (effort) {
    report = true;
    settled = effort;
  } else if (reference) {
    if (const auto* m = sh.catalog.find(*reference)) {
      if (!m->efforts.empty() || m->default_effort) {
        report = true;
        settled = sh.catalog.default_effort_for(*reference);
      } else if (m->listed) {
        report = true;
      }
    }
  }
  if (model) {
    sh.model = model;
    // The model is announced before its effort, so a reader of the events sees the effort against
    // the right model.
    sh.emit(ev::SessionModel{*model}, raw);
  }
  if (report) {
    sh.effort = settled;
    sh.emit(ev::SessionEffort{settled}, raw);
  }
}

// Locks `sh->m` itself, and only to note the token total at the time of asking;
// `handle_notification` therefore calls it after its own lock has ended. The answer isn't awaited
// here: the queued entry's kind marks what it is for. A request that can't be queued is just
// logged.
void request_usage_refresh(const SharedPtr& sh, const std::string& thread_id) {
  PendingRequest entry;
  entry.kind = PendingRequest::Kind::usage_refresh;
  {
    std::lock_guard l(sh->m);
    entry.tokens_at_request = sh->usage.total_tokens;
  }
  json::Value params = json::Value::object();
  params["threadId"] = thread_id;
  if (!sh->queue_request("account/usage/read", std::move(params), std::move(entry)).ok())
    log::debug(kTarget, "codex: couldn't request account/usage/read; writer channel closed");
}

// Routes by thread first. A side thread's notification is handed over whole, one from another
// foreign thread counts as a sub-agent's, and the rest falls to the chain of method names.
// Notifications without a thread id, or arriving before the chat has its own, reach that chain
// too. Everything runs under one lock, so state changes and their events keep the order of the
// lines.
void handle_notification(const SharedPtr& shp, const std::string& raw, const std::string& method, json::Value params) {
  Shared& sh = *shp;
  std::optional<std::string> refresh_thread;
  {
    std::lock_guard l(sh.m);
    auto thread = read::str(params, "threadId");
    if (thread) {
      // Comes before the sub-agent test, since a side thread's id also differs from the chat's and
      // would be taken for a sub-agent. The send moves `params` away, so nothing may read them
      // after it.
      if (auto route = sh.side_routes.find(*thread); route != sh.side_routes.end()) {
        (void)route->second.send(SideNote{method, std::move(params)});
        return;
      }
      if (sh.thread_id && *thread != *sh.thread_id) {
        log::debug("codex::subagent", "notification `" + method + "` for sub-agent thread " + *thread);
        if (method == "item/completed") {
          if (const auto* item = member(params, "item")) {
            // A sub-agent's finished item is placed in the chat's active turn, or under an empty
            // turn id when none is active. Its other notifications are only logged.
            std::string turn = sh.active_turn ? sh.active_turn->first : std::string();
            emit_all(sh, sh.subs.child_item(*thread, *item, turn), raw);
          }
        }
        return;
      }
    }
    if (method == "turn/started") read_turn_started(sh, raw, params);
    else if (method == "turn/completed") {
      // Only the thread id is kept here; the request waits until the lock is released.
      if (read_turn_completed(sh, raw, params)) refresh_thread = read::str(params, "threadId");
    } else if (method == "item/started") item_started(sh, raw, params);
    else if (method == "item/completed") item_completed(sh, raw, params);
    else if (method == "item/agentMessage/delta" || method == "item/plan/delta" ||
             method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta")
      delta(sh, raw, params, false);
    else if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta")
      delta(sh, raw, params, true);
    else if (method == "thread/status/changed") read_status_changed(sh, raw, params);
    else if (method == "thread/name/updated") name_updated(sh, raw, params);
    else if (method == "thread/goal/updated") {
      const auto* goal = member(params, "goal");
      auto mapped = goal ? map::map_goal(*goal) : std::nullopt;
      if (mapped) sh.emit(ev::SessionGoal{mapped}, raw);
      else log::warn(kTarget, "codex: malformed thread/goal/updated notification: " + params.dump());
    } else if (method == "thread/goal/cleared") sh.emit(ev::SessionGoal{std::nullopt}, raw);
    else if (method == "thread/settings/updated") {
      const auto* settings = member(params, "threadSettings");
      // `model` can hold a value only when `settings` is non-null, which is what allows the
      // dereference in the last branch.
      auto model = settings ? read::str(*settings, "model") : std::nullopt;
      if (!model) log::warn(kTarget, "codex: malformed thread/settings/updated notification: " + params.dump());
      else report_selection(sh, model, read::str(*settings, "effort"), raw);
    } else if (method == "thread/tokenUsage/updated") token_usage(sh, raw, map::read_token_usage(params));
    else if (method == "account/rateLimits/updated") {
      if (auto limits = map::map_rate_limits(params)) {
        // The copy lets the event be skipped when a report repeats the figures already held.
        auto before = sh.usage;
        sh.usage.session_used_pct = limits->session_used_pct;
        sh.usage.session_resets_at_ms = limits->session_resets_at_ms;
        sh.usage.weekly_used_pct = limits->weekly_used_pct;
        sh.usage.weekly_resets_at_ms = limits->weekly_resets_at_ms;
        if (!(sh.usage == before)) sh.emit(ev::SessionUsage{sh.usage}, raw);
      }
    } else if (method == "mcpServer/startupStatus/updated") mcp_status(sh, raw, params);
    else if (method == "warning" || method == "configWarning" || method == "guardianWarning" ||
             method == "deprecationNotice") {
      if (auto m = read::str(params, "message"); m && !m->empty()) sh.emit(ev::Notice{"warn", *m}, raw);
    } else if (method == "error") {
      // Without an error object or a message in it the text is generic; with `willRetry` true it
      // reads "codex reported an error (retrying)".
      const auto* err = member(params, "error");
      std::string message =
          err ? read::str(*err, "message").value_or("codex reported an error") : std::string("codex reported an error");
      if (const auto* retry = member(params, "willRetry"); retry && *retry == true) message += " (retrying)";
      sh.emit(ev::Notice{"error", message}, raw);
    } else if (method == "thread/started" || method == "hook/started" || method == "hook/completed" ||
               method == "account/updated" || method == "serverRequest/resolved") {
    } else {
      // The names in the empty branch above are expected and dropped silently, so this log shows
      // only methods that no branch knows.
      log::debug("codex::unmapped", "unhandled notification `" + method + "`");
    }
  }
  if (refresh_thread) request_usage_refresh(shp, *refresh_thread);
}

}  // namespace qz::adapters::agents::codex::adapter
