// The agent's `session/update` notifications: streamed text, tool calls and plans become items of the
// running turn; commands, modes, options, titles and usage update the session. Updates that arrive while a
// `session/load` is outstanding are the agent replaying its history and stay out of the timeline.

#include "adapters/agents/acp/map.hpp"
#include "adapters/agents/acp/shared.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

using json::Value;
namespace ev = protocol::events;
namespace items = protocol::items;

constexpr std::string_view kMessage = "agent_message";
constexpr std::string_view kReasoning = "reasoning";

void emit_text_completed(Shared& sh, const std::string& kind, OpenText t) {
  items::ItemPayload payload;
  if (kind == kReasoning) payload = items::Reasoning{std::move(t.text), std::nullopt};
  else payload = items::AgentMessage{{items::ContentBlock(items::TextBlock{std::move(t.text)})}};
  sh.emit(ev::ItemCompleted{t.item_id, std::move(payload)});
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

void text_chunk(Shared& sh, const std::string& kind, const Value& update, const std::string& raw) {
  const Value* content = member(update, "content");
  const Value* type = content != nullptr ? member(*content, "type") : nullptr;
  const Value* body = content != nullptr ? member(*content, "text") : nullptr;
  if (type == nullptr || *type != "text" || body == nullptr || !body->is_string()) return;
  std::optional<std::string> message_id;
  if (const Value* mid = member(update, "messageId"); mid != nullptr && mid->is_string())
    message_id = mid->get<std::string>();
  text_chunk_locked(sh, kind == kReasoning, body->get_ref<const std::string&>(), std::move(message_id),
                    std::string(raw));
}

void tool_call(Shared& sh, const std::string& turn, const Value& update, const std::string& raw) {
  close_open_text_items_locked(sh);
  const Value* idv = member(update, "toolCallId");
  if (idv == nullptr || !idv->is_string()) return;
  const std::string id = idv->get<std::string>();
  Value call = update;
  call.erase("sessionUpdate");
  const bool sub = map::is_subagent_tool_call(member(call, "_meta"), member(call, "rawInput"));
  auto payload = map::tool_call_to_item_payload(call, sub);
  if (sub) sh.items.subagents.insert(id);
  sh.items.unfinalize(id);
  sh.items.tool_turns[id] = turn;
  sh.items.tool_calls[id] = std::move(call);
  sh.emit(ev::ItemStarted{id, turn, std::move(payload)}, raw);
}

void tool_call_update(Shared& sh, const Value& update, const std::string& raw) {
  const Value* idv = member(update, "toolCallId");
  if (idv == nullptr || !idv->is_string()) return;
  const std::string id = idv->get<std::string>();
  if (sh.items.is_finalized(id)) {
    log::debug(kTarget, "acp: dropping a late update for tool call " + id + ", already finalized at its turn's end");
    return;
  }
  if (map::is_subagent_tool_call(member(update, "_meta"), member(update, "rawInput"))) sh.items.subagents.insert(id);
  const bool sub = sh.items.subagents.count(id) != 0;
  auto it = sh.items.tool_calls.find(id);
  if (it == sh.items.tool_calls.end()) {
    Value fresh = {{"toolCallId", id}, {"title", ""}, {"kind", "other"}, {"status", "pending"}};
    it = sh.items.tool_calls.emplace(id, std::move(fresh)).first;
  }
  Value& rec = it->second;
  for (const char* k : {"title", "kind", "status", "content", "locations", "rawInput", "rawOutput"})
    if (const Value* v = member(update, k); v != nullptr && !v->is_null()) rec[k] = *v;
  const std::string status =
      rec.contains("status") && rec["status"].is_string() ? rec["status"].get<std::string>() : "";
  if (status == "completed" || status == "failed") {
    Value done = std::move(rec);
    sh.items.tool_calls.erase(it);
    sh.items.subagents.erase(id);
    sh.items.tool_turns.erase(id);
    sh.items.finalized.insert(id);
    sh.emit(ev::ItemCompleted{id, map::tool_call_to_item_payload(done, sub)}, raw);
    return;
  }
  if (member(update, "content") != nullptr)
    sh.emit(ev::ItemDelta{id, items::ItemDelta(items::OutputDelta{map::tool_call_output_text(rec["content"])})}, raw);
}

void plan(Shared& sh, const std::string& turn, const Value& update, const std::string& raw) {
  close_open_text_items_locked(sh);
  const std::string item_id = "plan-" + turn;
  const Value* entries = member(update, "entries");
  auto payload = map::plan_to_item_payload(entries != nullptr ? *entries : Value::array());
  const bool fresh = sh.items.plan_item != item_id;
  sh.items.plan_item = item_id;
  if (fresh) sh.emit(ev::ItemStarted{item_id, turn, payload}, raw);
  sh.emit(ev::ItemCompleted{item_id, std::move(payload)}, raw);
}

void usage_update(Shared& sh, const Value& update, const std::string& raw) {
  sh.usage_reported = true;
  if (const Value* u = member(update, "used"); u != nullptr && u->is_number_unsigned())
    sh.usage.context_tokens = u->get<std::uint64_t>();
  if (const Value* s = member(update, "size"); s != nullptr && s->is_number_unsigned())
    sh.usage.context_window = s->get<std::uint64_t>();
  if (const Value* cost = member(update, "cost"); cost != nullptr && cost->is_object()) {
    const Value* cur = member(*cost, "currency");
    const Value* amount = member(*cost, "amount");
    std::string c = cur != nullptr && cur->is_string() ? cur->get<std::string>() : "";
    std::string upper = c;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper == "USD" && amount != nullptr && amount->is_number()) sh.usage.cost_usd = amount->get<double>();
    else log::debug(kTarget, "acp: usage_update cost in " + c + " not mapped (UsageInfo is USD-only)");
  }
  sh.emit(ev::SessionUsage{sh.usage}, raw);
}

bool known_kind(std::string_view k) {
  static const std::string_view kinds[] = {"user_message_chunk",
                                           "agent_message_chunk",
                                           "agent_thought_chunk",
                                           "tool_call",
                                           "tool_call_update",
                                           "plan",
                                           "available_commands_update",
                                           "current_mode_update",
                                           "config_option_update",
                                           "session_info_update",
                                           "usage_update"};
  for (auto k2 : kinds)
    if (k == k2) return true;
  return false;
}

}  // namespace

void set_state_locked(Shared& sh, protocol::ids::SessionState state, const std::string& raw) {
  if (sh.state == state) return;
  sh.state = state;
  sh.emit(ev::StateChanged{state}, raw);
}

void close_open_text_items_locked(Shared& sh) {
  auto open = std::exchange(sh.open_texts, {});
  for (auto& [kind, t] : open) emit_text_completed(sh, kind, std::move(t));
}

void text_chunk_locked(Shared& sh, bool thought, std::string_view chunk, std::optional<std::string> message_id,
                       std::string&& raw) {
  const std::string kind(thought ? kReasoning : kMessage);
  const std::string other(thought ? kMessage : kReasoning);
  if (auto it = sh.open_texts.find(other); it != sh.open_texts.end()) {
    OpenText t = std::move(it->second);
    sh.open_texts.erase(it);
    emit_text_completed(sh, other, std::move(t));
  }
  auto it = sh.open_texts.find(kind);
  if (it != sh.open_texts.end() && it->second.message_id && message_id && *it->second.message_id != *message_id) {
    OpenText t = std::move(it->second);
    sh.open_texts.erase(it);
    emit_text_completed(sh, kind, std::move(t));
    it = sh.open_texts.end();
  }
  std::string item_id;
  if (it != sh.open_texts.end()) {
    it->second.text += chunk;
    if (!it->second.message_id) it->second.message_id = std::move(message_id);
    item_id = it->second.item_id;
  } else {
    item_id = "i-" + text::uuid_v4();
    sh.open_texts[kind] = OpenText{item_id, std::string(chunk), std::move(message_id)};
    items::ItemPayload empty;
    if (thought) empty = items::Reasoning{};
    else empty = items::AgentMessage{};
    sh.emit(ev::ItemStarted{item_id, sh.turns.active.value_or(""), std::move(empty)}, raw);
  }
  // Built where it stays: the id and the text go in once, the text before `raw` (which it may view) moves on.
  ev::EventPayload delta(std::in_place_type<ev::ItemDelta>, std::move(item_id));
  std::get<items::TextDelta>(std::get<ev::ItemDelta>(delta).delta).text.assign(chunk);
  sh.emit(std::move(delta), std::move(raw));
}

void finalize_open_tool_calls_locked(Shared& sh, const std::optional<std::string>& turn) {
  auto& c = sh.items;
  if (turn) {
    c.finalized_before = std::move(c.finalized);
    c.finalized.clear();
  }
  std::vector<std::string> ids;
  for (const auto& [id, t] : c.tool_turns)
    if (!turn || t == *turn) ids.push_back(id);
  for (const auto& id : ids) {
    c.tool_turns.erase(id);
    const bool sub = c.subagents.erase(id) != 0;
    auto it = c.tool_calls.find(id);
    if (it == c.tool_calls.end()) continue;
    Value call = std::move(it->second);
    c.tool_calls.erase(it);
    c.finalized.insert(id);
    sh.emit(ev::ItemCompleted{id, map::tool_call_to_item_payload(call, sub)});
  }
}

void handle_session_update(Shared& sh, const std::string& raw, const Value& params) {
  const Value* update = member(params, "update");
  const Value* kind_v = update != nullptr ? member(*update, "sessionUpdate") : nullptr;
  const std::string kind = kind_v != nullptr && kind_v->is_string() ? kind_v->get<std::string>() : "";
  const Value* sid = member(params, "sessionId");
  if (sid == nullptr || !sid->is_string() || update == nullptr || !update->is_object() || kind_v == nullptr) {
    log::warn(kTarget, "acp: `session/update` `" + kind + "` doesn't match the ACP schema, dropping: missing field");
    return;
  }
  if (!known_kind(kind)) {
    log::debug("acp::unmapped", "unhandled session update `" + kind + "`");
    return;
  }
  std::lock_guard l(sh.m);
  const bool replay = sh.loading_request.has_value();
  const std::string turn = sh.turns.active.value_or("");
  auto keep_out = [&](std::string_view what) {
    log::debug("acp::replay", "kept replayed `" + kind + "` out of the " + std::string(what));
  };
  if (kind == "user_message_chunk") return;
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    if (replay) return keep_out("timeline");
    text_chunk(sh, kind == "agent_message_chunk" ? std::string(kMessage) : std::string(kReasoning), *update, raw);
  } else if (kind == "tool_call") {
    if (replay) return keep_out("timeline");
    tool_call(sh, turn, *update, raw);
  } else if (kind == "tool_call_update") {
    if (replay) return keep_out("timeline");
    tool_call_update(sh, *update, raw);
  } else if (kind == "plan") {
    if (replay) return keep_out("timeline");
    plan(sh, turn, *update, raw);
  } else if (kind == "available_commands_update") {
    const Value* list = member(*update, "availableCommands");
    auto commands = map::map_commands(list != nullptr ? *list : Value::array());
    const bool changed = commands != sh.config.commands;
    sh.config.commands = commands;
    if (changed && !replay) sh.emit(ev::SessionCommands{std::move(commands)}, raw);
  } else if (kind == "current_mode_update") {
    const Value* mode = member(*update, "currentModeId");
    if (sh.config.modes_state && mode != nullptr && mode->is_string())
      (*sh.config.modes_state)["currentModeId"] = *mode;
  } else if (kind == "config_option_update") {
    const Value* opts = member(*update, "configOptions");
    Value read = read_config_options(opts != nullptr ? *opts : Value());
    if (opts != nullptr && opts->is_array() && !opts->empty() && read.empty()) {
      log::warn(kTarget,
                "acp: `config_option_update` options don't match the ACP schema, keeping the previous options");
      return;
    }
    sh.config.config_options = std::move(read);
    if (!replay) publish_config_locked(sh, raw, false);
  } else if (kind == "session_info_update") {
    if (replay) return keep_out("session state");
    if (sh.native_session_id && *sh.native_session_id != sid->get<std::string>()) return;
    const Value* title = member(*update, "title");
    if (title != nullptr && title->is_string()) {
      std::string t(text::trim(title->get<std::string>()));
      if (!t.empty()) sh.emit(ev::SessionTitle{t}, raw);
    }
  } else if (kind == "usage_update") {
    if (replay) return keep_out("session state");
    usage_update(sh, *update, raw);
  }
}

}  // namespace qz::adapters::agents::acp::adapter
