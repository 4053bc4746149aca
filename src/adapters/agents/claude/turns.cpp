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

// The active turn wins over a held one, and the result is an empty string when there is neither.
std::string Shared::active_turn_id() const {
  if (turns.active) return *turns.active;
  if (turns.held) return turns.held->turn;
  return {};
}

void set_state(const SharedPtr& sh, SessionState state) {
  // Callers may set the state without checking it first: a repeated one causes no second event.
  if (sh->state == state) return;
  sh->state = state;
  sh->emit(ev::StateChanged{state});
}

// Called after an approval is settled. With two approvals open, the first answer changes nothing;
// the second empties the map and moves the chat from requires_action back to running.
void running_again_if_unblocked(const SharedPtr& sh) {
  if (!sh->approvals.empty()) return;
  const auto& t = sh->turns;
  // With no work left there is nothing to go back to, so the state is left for others to set.
  if (!t.active && !t.held && !t.compacting && !t.own_turn) return;
  if (sh->state == SessionState::requires_action) set_state(sh, SessionState::running);
}

void settle_tool_use(Turns& t, const json::Value& request) {
  // Requests that are not objects, or have no string id, are passed over without an error.
  if (!request.is_object()) return;
  auto id = request.find("tool_use_id");
  if (id != request.end() && id->is_string()) t.settled_tool_uses.insert(id->get<std::string>());
}

// Shared::emit publishes this value before each event. Code that ends a turn therefore has to
// update the turn fields before it emits, or readers would see the old answer.
bool busy_in_background(const Shared& sh) {
  const auto& t = sh.turns;
  return t.active || !t.queued.empty() || !t.queue.empty() || t.held || t.compacting || t.background_tasks != 0 ||
         !t.background.empty();
}

std::optional<std::string> queue_command(const SharedPtr& sh, std::string text, bool hidden,
                                         std::optional<rt::OneshotSender<bool>> handed) {
  std::string turn = "t-" + uuid_v4();
  auto& t = sh->turns;
  if (hidden) {
    // At most one hidden command may be pending. A second one is dropped, and this is the only
    // case that returns no id.
    if (t.hidden_pending) return std::nullopt;
    t.hidden_pending = true;
  }
  // Queued even when the chat is idle, so a command that was waiting earlier goes out first.
  t.queue.push_back({turn, std::move(text), hidden, std::move(handed)});
  if (!t.active) dispatch_pending_command(sh);
  return turn;
}

void dispatch_pending_command(const SharedPtr& sh) {
  auto& t = sh->turns;
  if (t.active || t.queue.empty()) return;
  PendingCommand cmd = std::move(t.queue.front());
  t.queue.pop_front();
  // Claimed before anything is emitted or written, so another command can't be dispatched over
  // this one.
  t.active = cmd.turn;
  // A visible command ends the held turn, which must be reported complete before the new one
  // starts. A hidden command leaves it held, since clients see no new turn.
  std::optional<HeldTurn> held;
  if (cmd.hidden) t.hidden.insert(cmd.turn);
  else held = std::exchange(t.held, std::nullopt);
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  std::string uuid = uuid_v4();
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = cmd.text;
  json::Value content = json::Value::array();
  content.push_back(std::move(block));
  // Only visible commands can be looked up later, for instance by rewind.
  if (!cmd.hidden) {
    t.uuids[cmd.turn] = uuid;
    t.contents[cmd.turn] = content;
  }
  // The child may answer at once; its answer is handled in a later step, after the turn_started below.
  if (!sh->write(stdio_rpc::OutLine(control::encode_user_message(uuid, std::move(content)), std::move(cmd.handed)))) {
    log::debug(kTarget, "claude: couldn't send `" + cmd.text + "`; writer channel closed");
    // The claim is undone, or later prompts would queue behind a turn the child never received.
    // Clearing hidden_pending lets another hidden command be queued.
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

// Moves the chat on to the given turn. With none, or with a hidden one, no start is announced, and
// the chat counts as running only while a held turn remains.
void start_next_turn(const SharedPtr& sh, const std::optional<std::string>& next, const std::string& raw) {
  auto& t = sh->turns;
  if (!next || t.hidden.count(*next) != 0) {
    set_state(sh, t.held ? SessionState::running : SessionState::idle);
    return;
  }
  std::optional<HeldTurn> held = std::exchange(t.held, std::nullopt);
  // The held turn is completed before the next start is emitted, so the two don't overlap in the
  // events.
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  // A prompt queued behind a hidden command was announced by prompt_turn already. The erase then
  // returns 1 and the start is not emitted twice; otherwise it returns 0 and the start goes out
  // now.
  if (t.announced.erase(*next) == 0) sh->emit(ev::TurnStarted{*next}, raw);
  set_state(sh, SessionState::running);
}

namespace {

rt::awaitable<void> release_if_quiet(SharedPtr sh, std::string held_turn) {
  co_await rt::sleep_for(sh->timings.quiet_release);
  auto& t = sh->turns;
  // Everything is checked anew, since the chat may have moved on during the sleep. Comparing the
  // id keeps an old timer from completing a turn that was held later.
  if (!t.background.empty() || t.compacting || t.own_turn || t.active || !t.held || t.held->turn != held_turn)
    co_return;
  // Taken out before the event, because a held turn still counts as busy when emit publishes.
  HeldTurn taken = std::move(*t.held);
  t.held.reset();
  log::debug(kTarget, "claude: no wake-up after the last background agent ended; completing the held turn");
  sh->emit(ev::TurnCompleted{taken.turn, taken.usage});
  set_state(sh, SessionState::idle);
}

rt::awaitable<void> resend_after_auth_failure(SharedPtr sh) {
  co_await rt::sleep_for(sh->timings.auth_resend);
  // The exchange makes sure the line is written once at most: a new prompt or an interrupt may
  // have taken it during the sleep, and then nothing happens here.
  if (auto line = std::exchange(sh->turns.resend, std::nullopt)) (void)sh->write(std::move(*line));
}

}  // namespace

void spawn_release_if_quiet(const SharedPtr& sh, std::string held_turn) {
  // The captures are by value because the task runs on after the caller's references may be gone.
  spawn_on_chat(sh, [sh, held_turn = std::move(held_turn)] { return on_chat(sh, release_if_quiet(sh, held_turn)); });
}

void spawn_retry_after_auth_failure(const SharedPtr& sh) {
  spawn_on_chat(sh, [sh] { return on_chat(sh, resend_after_auth_failure(sh)); });
}

namespace {

bool command_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
}

}  // namespace

// Returns the whole trimmed text, arguments included, if the content is a single text block that
// starts with a command name; otherwise nothing, and the blocks are sent as an ordinary prompt.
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
  // The split skips white space, so "/ goal" would yield the word `goal`; looking at the character
  // after the slash rules that out.
  if (words.empty() || trimmed.size() < 2 || is_white_space(static_cast<unsigned char>(trimmed[1])))
    return std::nullopt;
  const std::string& name = words[0];
  // Once commands are known, only those and `goal` pass. Until then the shape of the name decides:
  // "/compact now" gives `compact` and passes, while "/usr/bin" gives `usr/bin`, whose slash is no
  // name character, and stays a prompt.
  bool ok = name == "goal" || std::any_of(known.begin(), known.end(), [&](const auto& c) { return c.name == name; }) ||
            (known.empty() && std::all_of(name.begin(), name.end(), command_name_char));
  if (!ok) return std::nullopt;
  return trimmed;
}

Result<std::string> prompt_turn(const SharedPtr& sh, const std::vector<protocol::items::ContentBlock>& content,
                                std::optional<rt::OneshotSender<bool>> handed) {
  std::string turn = "t-" + uuid_v4();
  std::string uuid = uuid_v4();
  json::Value blocks = json::Value::array();
  for (const auto& b : content) blocks.push_back(content_block_to_json(b));
  // Commands leave here and take their ids from queue_command; those made above are then unused.
  if (auto command = slash_command_text(blocks, sh->commands)) {
    auto t = queue_command(sh, std::move(*command), false, std::move(handed));
    if (!t) return Error("claude: command already pending");
    return std::move(*t);
  }
  std::string line = control::encode_user_message(uuid, blocks);
  std::optional<HeldTurn> held;
  bool announce = false;
  auto& t = sh->turns;
  // A message waiting to be resent is taken from its timer and written before this prompt, so the
  // child gets the two in their original order.
  std::optional<std::string> resend = std::exchange(t.resend, std::nullopt);
  t.uuids[turn] = uuid;
  t.contents[turn] = blocks;
  // An idle chat makes this the active turn and announces it. Behind a visible turn it is only
  // queued, and start_next_turn announces it later.
  if (!t.active) {
    t.active = turn;
    held = std::exchange(t.held, std::nullopt);
    announce = true;
  } else {
    t.queued.push_back(turn);
    // Behind a command the adapter sent for itself alone (the check after a resume), the prompt is the
    // chat's next turn: announced now, so a client holding its id finds it however that command ends.
    if (t.active_is_hidden() && t.queued.size() == 1) {
      held = std::exchange(t.held, std::nullopt);
      t.announced.insert(turn);
      announce = true;
    }
  }
  if (resend) (void)sh->write(std::move(*resend));
  if (held) sh->emit(ev::TurnCompleted{held->turn, held->usage});
  // The child may answer at once; its answer is handled in a later step, after the turn_started below.
  if (!sh->write(stdio_rpc::OutLine(std::move(line), std::move(handed))))
    return Error(ErrorKind::closed, "claude process writer channel closed");
  if (announce) {
    sh->emit(ev::TurnStarted{turn});
    set_state(sh, SessionState::running);
  }
  return turn;
}

// Works in stages: drop a pending resend, ask the child to stop, clear the queues if wanted, then
// stop the background agents of a held turn. An error from the interrupt request itself skips the
// later stages.
rt::awaitable<Result<void>> interrupt_turns(SharedPtr sh, bool cancel_queued) {
  std::optional<std::string> failed;
  // Taking the message keeps the timer from sending it, so its turn is failed right here without
  // waiting for the child.
  if (std::exchange(sh->turns.resend, std::nullopt)) failed = std::exchange(sh->turns.active, std::nullopt);
  if (failed) {
    sh->emit(ev::TurnFailed{*failed, "cancelled", std::nullopt});
    set_state(sh, SessionState::idle);
  }
  // Marked before the request goes out: the CLI may end the turn before it answers.
  const std::optional<std::string> interrupting = sh->turns.active;
  if (interrupting) sh->turns.interrupted = interrupting;
  json::Value req = json::Value::object();
  req["subtype"] = "interrupt";
  req["cancel_queued"] = cancel_queued;
  auto answered = co_await send_control_request(sh, std::move(req));
  if (!answered.ok()) {
    // The mark is removed only if it is still this call's and its turn is still active, as both
    // may have changed while waiting.
    if (interrupting && sh->turns.interrupted == interrupting && sh->turns.active == interrupting)
      sh->turns.interrupted.reset();
    co_return std::move(answered).error();
  }
  if (cancel_queued) {
    // Prompts each get a failure event for their turn, visible commands a notice with their text,
    // and hidden ones nothing. The queues are emptied before the events go out, so busy is
    // published without them.
    std::vector<std::string> prompts, commands;
    auto& t = sh->turns;
    prompts.assign(t.queued.begin(), t.queued.end());
    t.queued.clear();
    t.announced.clear();
    for (auto& c : t.queue)
      if (!c.hidden) commands.push_back(std::move(c.text));
    t.queue.clear();
    // A hidden command may be among those dropped; with the flag left set, queue_command would
    // refuse the next one.
    t.hidden_pending = false;
    for (const auto& c : commands) sh->emit(ev::Notice{"warn", "`" + c + "` was not sent: queued input was cancelled"});
    for (const auto& p : prompts) sh->emit(ev::TurnFailed{p, "cancelled", std::nullopt});
  }
  std::vector<std::string> agents;
  std::optional<HeldTurn> held = std::exchange(sh->turns.held, std::nullopt);
  // Copied because the set may change while the stop requests below are awaited. Without a held
  // turn, background agents are left running.
  if (held) agents.assign(sh->turns.background.begin(), sh->turns.background.end());
  if (held) {
    // Sorting gives the stop requests a fixed order.
    std::sort(agents.begin(), agents.end());
    for (const auto& task : agents) {
      json::Value stop = json::Value::object();
      stop["subtype"] = "stop_task";
      stop["task_id"] = task;
      // The agents are stopped one after another. A failure is only logged, so the remaining ones
      // are still asked and the held turn still ends.
      auto r = co_await send_control_request(sh, std::move(stop));
      if (!r.ok())
        log::warn(kTarget, "claude: stopping background agent " + task + " failed: " + r.error().to_string());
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
    // Free text of white space only is left out, but other text is added untrimmed. A question
    // with no selection and no text gets an empty string.
    if (a.text && !trim(*a.text).empty()) parts.push_back(*a.text);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    answers[id] = joined;
  }
  return answers;
}

}  // namespace

// Returns true for CancelTurn, which tells the caller to interrupt as well. Each check that can
// fail comes before the approval is erased, so after such an error it is still pending and can be
// answered again.
Result<bool> queue_claude_approval_response(const SharedPtr& sh, const std::string& approval_id,
                                            const ap::ApprovalDecision& decision) {
  const bool cancel = std::holds_alternative<ap::CancelTurn>(decision);
  bool fell_back = false;
  std::string line;
  {
    auto entry = sh->approvals.find(approval_id);
    if (entry == sh->approvals.end())
      return Error(ErrorKind::not_found, "claude: no pending approval with id " + approval_id);
    const PendingApproval& p = entry->second;
    json::Value answer;
    if (p.interaction) {
      if (auto v = p.interaction->validate_decision(decision); !v.ok()) return std::move(v).error();
      const bool allow = std::holds_alternative<ap::Allow>(decision);
      // Forms are answered with an `action`, and their fields on acceptance; the other origins use
      // the `behavior` shape of tool permissions.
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
        // With Allow and CancelTurn ruled out, the decision holds a Deny, as std::get requires.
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
        // The answers are added to a copy of the tool's original input, so the questions go back
        // together with them.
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
    // Encoded before the erase below, since p refers into that entry.
    line = control::encode_control_response_success(p.request_id, std::move(answer));
    // Checked before anything is settled, so a child that is gone leaves the approval in place.
    if (sh->gone.load()) return Error(ErrorKind::closed, "claude process writer channel closed");
    settle_tool_use(sh->turns, p.request);
    sh->approvals.erase(entry);
  }
  // Told before the answer goes out: the CLI acts on it at once, and what it does next must follow the
  // resolution in the chat's events.
  sh->emit(ev::ApprovalResolved{approval_id, ap::decision_summary(decision)}, line);
  if (fell_back)
    sh->emit(ev::Notice{"warn", "claude: no matching permission suggestion to persist this decision against — fell "
                                "back to a one-time allow"});
  // Runs after the erase, so this approval no longer counts as blocking.
  running_again_if_unblocked(sh);
  if (!sh->write(line)) return Error(ErrorKind::closed, "claude process writer channel closed");
  return cancel;
}

}  // namespace qz::adapters::agents::claude::adapter
