// The turn bookkeeping between the child's stream of messages and the daemon's turns, the interrupt and
// the answers to approvals.

#include <algorithm>

#include "adapters/agents/claude/permissions.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
using protocol::ids::SessionState;

std::string Shared::active_turn_id() {
  std::lock_guard l(turns_m);
  if (turns.active) return *turns.active;
  if (turns.held) return turns.held->turn;
  return {};
}

void set_state(const SharedPtr& sh, SessionState state) {
  {
    std::lock_guard l(sh->state_m);
    if (sh->state == state) return;
    sh->state = state;
  }
  sh->emit(ev::StateChanged{state});
}

void running_again_if_unblocked(const SharedPtr& sh) {
  {
    std::lock_guard l(sh->approvals_m);
    if (!sh->approvals.empty()) return;
  }
  {
    std::lock_guard l(sh->turns_m);
    const auto& t = sh->turns;
    if (!t.active && !t.held && !t.compacting && !t.own_turn) return;
  }
  bool blocked = false;
  {
    std::lock_guard l(sh->state_m);
    blocked = sh->state == SessionState::requires_action;
  }
  if (blocked) set_state(sh, SessionState::running);
}

bool busy_in_background(const SharedPtr& sh) {
  std::lock_guard l(sh->turns_m);
  const auto& t = sh->turns;
  return t.active || !t.queued.empty() || !t.queue.empty() || t.held || t.compacting || t.background_tasks != 0 ||
         !t.background.empty();
}

std::optional<std::string> queue_command(const SharedPtr& sh, std::string text, bool hidden) {
  std::string turn = "t-" + uuid_v4();
  bool idle = false;
  {
    std::lock_guard l(sh->turns_m);
    auto& t = sh->turns;
    if (hidden) {
      if (t.hidden_pending) return std::nullopt;
      t.hidden_pending = true;
    }
    t.queue.push_back({turn, std::move(text), hidden});
    idle = !t.active;
  }
  if (idle) dispatch_pending_command(sh);
  return turn;
}

void dispatch_pending_command(const SharedPtr& sh) {
  PendingCommand cmd;
  std::optional<HeldTurn> held;
  {
    std::lock_guard l(sh->turns_m);
    auto& t = sh->turns;
    if (t.active || t.queue.empty()) return;
    cmd = std::move(t.queue.front());
    t.queue.pop_front();
    t.active = cmd.turn;
    if (cmd.hidden) t.hidden.insert(cmd.turn);
    else held = std::exchange(t.held, std::nullopt);
  }
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  std::string uuid = uuid_v4();
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = cmd.text;
  json::Value content = json::Value::array();
  content.push_back(std::move(block));
  if (!cmd.hidden) {
    std::lock_guard l(sh->turns_m);
    sh->turns.uuids[cmd.turn] = uuid;
    sh->turns.contents[cmd.turn] = content;
  }
  std::lock_guard announcing(sh->announce_m);
  if (!sh->write(control::encode_user_message(uuid, std::move(content)))) {
    log::debug(kTarget, "claude: couldn't send `" + cmd.text + "`; writer channel closed");
    std::lock_guard l(sh->turns_m);
    auto& t = sh->turns;
    t.active.reset();
    t.hidden.erase(cmd.turn);
    if (cmd.hidden) t.hidden_pending = false;
    return;
  }
  if (!cmd.hidden) {
    sh->emit(ev::TurnStarted{cmd.turn});
    set_state(sh, SessionState::running);
  }
}

void start_next_turn(const SharedPtr& sh, const std::optional<std::string>& next, const std::string& raw) {
  bool next_hidden = false;
  bool held_now = false;
  std::optional<HeldTurn> held;
  {
    std::lock_guard l(sh->turns_m);
    auto& t = sh->turns;
    next_hidden = next && t.hidden.count(*next) != 0;
    if (!next || next_hidden) held_now = t.held.has_value();
    else held = std::exchange(t.held, std::nullopt);
  }
  if (!next || next_hidden) {
    set_state(sh, held_now ? SessionState::running : SessionState::idle);
    return;
  }
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  sh->emit(ev::TurnStarted{*next}, raw);
  set_state(sh, SessionState::running);
}

void spawn_release_if_quiet(const SharedPtr& sh, std::string held_turn) {
  rt::spawn(sh->ex, [sh, held_turn]() -> rt::awaitable<void> {
    co_await rt::sleep_for(sh->timings.quiet_release);
    std::optional<HeldTurn> taken;
    {
      std::lock_guard l(sh->turns_m);
      auto& t = sh->turns;
      if (t.background.empty() && !t.compacting && !t.own_turn && !t.active && t.held && t.held->turn == held_turn)
        taken = std::exchange(t.held, std::nullopt);
    }
    if (!taken) co_return;
    log::debug(kTarget, "claude: no wake-up after the last background agent ended; completing the held turn");
    sh->emit(ev::TurnCompleted{taken->turn, taken->usage});
    set_state(sh, SessionState::idle);
  });
}

void spawn_retry_after_auth_failure(const SharedPtr& sh) {
  rt::spawn(sh->ex, [sh]() -> rt::awaitable<void> {
    co_await rt::sleep_for(sh->timings.auth_resend);
    std::optional<std::string> line;
    {
      std::lock_guard l(sh->turns_m);
      line = std::exchange(sh->turns.resend, std::nullopt);
    }
    if (line) (void)sh->write(std::move(*line));
  });
}

namespace {

bool command_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
         c == '_';
}

}  // namespace

std::optional<std::string> slash_command_text(const json::Value& blocks,
                                              const std::vector<protocol::session::SlashCommand>& known) {
  if (!blocks.is_array() || blocks.size() != 1) return std::nullopt;
  const auto& b = blocks[0];
  if (!b.is_object()) return std::nullopt;
  auto type = b.find("type");
  auto text = b.find("text");
  if (type == b.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return std::nullopt;
  if (text == b.end() || !text->is_string()) return std::nullopt;
  std::string trimmed(trim(text->get_ref<const std::string&>()));
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  auto words = split_white_space(std::string_view(trimmed).substr(1));
  if (words.empty() || trimmed.size() < 2 || is_white_space(static_cast<unsigned char>(trimmed[1])))
    return std::nullopt;
  const std::string& name = words[0];
  bool ok = name == "goal" ||
            std::any_of(known.begin(), known.end(), [&](const auto& c) { return c.name == name; }) ||
            (known.empty() && std::all_of(name.begin(), name.end(), command_name_char));
  if (!ok) return std::nullopt;
  return trimmed;
}

Result<std::string> prompt_turn(const SharedPtr& sh, const std::vector<protocol::items::ContentBlock>& content) {
  std::string turn = "t-" + uuid_v4();
  std::string uuid = uuid_v4();
  json::Value blocks = json::Value::array();
  for (const auto& b : content) blocks.push_back(content_block_to_json(b));
  std::optional<std::string> command;
  {
    std::lock_guard l(sh->commands_m);
    command = slash_command_text(blocks, sh->commands);
  }
  if (command) {
    auto t = queue_command(sh, std::move(*command), false);
    if (!t) return Error("claude: command already pending");
    return std::move(*t);
  }
  std::string line = control::encode_user_message(uuid, blocks);
  std::optional<std::string> resend;
  std::optional<HeldTurn> held;
  bool became_active = false;
  {
    std::lock_guard l(sh->turns_m);
    auto& t = sh->turns;
    resend = std::exchange(t.resend, std::nullopt);
    t.uuids[turn] = uuid;
    t.contents[turn] = blocks;
    if (!t.active) {
      t.active = turn;
      held = std::exchange(t.held, std::nullopt);
      became_active = true;
    } else {
      t.queued.push_back(turn);
    }
  }
  if (resend) (void)sh->write(std::move(*resend));
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  std::lock_guard announcing(sh->announce_m);
  if (!sh->write(std::move(line))) return Error(ErrorKind::closed, "claude process writer channel closed");
  if (became_active) {
    sh->emit(ev::TurnStarted{turn});
    set_state(sh, SessionState::running);
  }
  return turn;
}

rt::awaitable<Result<void>> interrupt_turns(SharedPtr sh, bool cancel_queued) {
  std::optional<std::string> failed;
  {
    std::lock_guard l(sh->turns_m);
    if (std::exchange(sh->turns.resend, std::nullopt)) failed = std::exchange(sh->turns.active, std::nullopt);
  }
  if (failed) {
    sh->emit(ev::TurnFailed{*failed, "cancelled", std::nullopt});
    set_state(sh, SessionState::idle);
  }
  json::Value req = json::Value::object();
  req["subtype"] = "interrupt";
  req["cancel_queued"] = cancel_queued;
  auto answered = co_await send_control_request(sh, std::move(req));
  if (!answered.ok()) co_return std::move(answered).error();
  if (cancel_queued) {
    std::vector<std::string> prompts, commands;
    {
      std::lock_guard l(sh->turns_m);
      auto& t = sh->turns;
      prompts.assign(t.queued.begin(), t.queued.end());
      t.queued.clear();
      for (auto& c : t.queue)
        if (!c.hidden) commands.push_back(std::move(c.text));
      t.queue.clear();
      t.hidden_pending = false;
    }
    for (const auto& c : commands) sh->emit(ev::Notice{"warn", "`" + c + "` was not sent: queued input was cancelled"});
    for (const auto& p : prompts) sh->emit(ev::TurnFailed{p, "cancelled", std::nullopt});
  }
  std::optional<HeldTurn> held;
  std::vector<std::string> agents;
  {
    std::lock_guard l(sh->turns_m);
    held = std::exchange(sh->turns.held, std::nullopt);
    if (held) agents.assign(sh->turns.background.begin(), sh->turns.background.end());
  }
  if (held) {
    std::sort(agents.begin(), agents.end());
    for (const auto& task : agents) {
      json::Value stop = json::Value::object();
      stop["subtype"] = "stop_task";
      stop["task_id"] = task;
      auto r = co_await send_control_request(sh, std::move(stop));
      if (!r.ok()) log::warn(kTarget, "claude: stopping background agent " + task + " failed: " + r.error().to_string());
    }
    sh->emit(ev::TurnFailed{held->turn, "cancelled", std::nullopt});
    set_state(sh, SessionState::idle);
  }
  co_return ok();
}

namespace {

// "label, label, free text" for each answered question.
json::Value question_answers(const protocol::interactions::InteractionResponse& response) {
  json::Value answers = json::Value::object();
  for (const auto& [id, a] : response.answers) {
    std::vector<std::string> parts = a.selected;
    if (a.text && !trim(*a.text).empty()) parts.push_back(*a.text);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    answers[id] = joined;
  }
  return answers;
}

}  // namespace

Result<bool> queue_claude_approval_response(const SharedPtr& sh, const std::string& approval_id,
                                            const ap::ApprovalDecision& decision) {
  const bool cancel = std::holds_alternative<ap::CancelTurn>(decision);
  bool fell_back = false;
  std::string line;
  {
    std::lock_guard l(sh->approvals_m);
    auto entry = sh->approvals.find(approval_id);
    if (entry == sh->approvals.end()) return Error(ErrorKind::not_found, "claude: no pending approval with id " + approval_id);
    const PendingApproval& p = entry->second;
    json::Value answer;
    if (p.interaction) {
      if (auto v = p.interaction->validate_decision(decision); !v.ok()) return std::move(v).error();
      const bool allow = std::holds_alternative<ap::Allow>(decision);
      if (p.origin == InteractionOrigin::form) {
        answer = json::Value::object();
        if (allow) {
          auto r = p.interaction->response(decision);
          if (!r.ok()) return std::move(r).error();
          answer["action"] = "accept";
          answer["content"] = r.value().fields;
        } else {
          answer["action"] = cancel ? "cancel" : "decline";
        }
      } else if (!allow) {
        answer = map::deny_response(cancel ? std::optional<std::string>("turn cancelled")
                                           : std::get<ap::Deny>(decision).message);
      } else if (p.origin == InteractionOrigin::plan) {
        answer = json::Value::object();
        answer["behavior"] = "allow";
      } else {
        auto r = p.interaction->response(decision);
        if (!r.ok()) return std::move(r).error();
        auto input = p.request.is_object() ? p.request.find("input") : p.request.end();
        if (!p.request.is_object() || input == p.request.end() || !input->is_object())
          return Error("claude: AskUserQuestion input was not an object");
        json::Value updated = *input;
        updated["answers"] = question_answers(r.value());
        answer = json::Value::object();
        answer["behavior"] = "allow";
        answer["updatedInput"] = std::move(updated);
      }
    } else if (cancel) {
      answer = map::deny_response("turn cancelled");
    } else if (auto* deny = std::get_if<ap::Deny>(&decision)) {
      answer = map::deny_response(deny->message);
    } else {
      const auto& allow = std::get<ap::Allow>(decision);
      auto a = map::allow_response(allow.updated_input, allow.scope, p.request);
      answer = std::move(a.answer);
      fell_back = a.fell_back;
    }
    line = control::encode_control_response_success(p.request_id, std::move(answer));
    if (sh->gone.load()) return Error(ErrorKind::closed, "claude process writer channel closed");
    sh->approvals.erase(entry);
  }
  // Told before the answer goes out: the CLI acts on it at once, and what it does next must follow the
  // resolution in the chat's events.
  sh->emit(ev::ApprovalResolved{approval_id, ap::decision_summary(decision)}, line);
  if (fell_back)
    sh->emit(ev::Notice{"warn", "claude: no matching permission suggestion to persist this decision against — fell "
                                "back to a one-time allow"});
  running_again_if_unblocked(sh);
  if (!sh->write(line)) return Error(ErrorKind::closed, "claude process writer channel closed");
  return cancel;
}

}  // namespace qz::adapters::agents::claude::adapter
