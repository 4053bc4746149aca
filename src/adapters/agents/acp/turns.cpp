// Prompt turns: one at a time per chat, queued behind the running one, each after a workspace checkpoint;
// steering into the running turn, cancelling it, rewinding the workspace, and the chat's shutdown.

#include <signal.h>

#include "adapters/agents/acp/map.hpp"
#include "adapters/agents/acp/shared.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

using json::Value;
namespace ev = protocol::events;
using protocol::ids::SessionState;

bool gone(const Shared& sh) { return sh.shutting_down.load() || sh.writer_closed.load() || sh.sink_closed.load(); }

// One turn from its checkpoint to its final event. The prompt goes out once the checkpoint has ended, so
// a failure to take it is told before the agent starts.
rt::awaitable<void> run_turn(SharedPtr sh, QueuedTurn turn) {
  std::shared_ptr<const checkpoint::Checkpoints> store;
  {
    std::lock_guard l(sh->m);
    store = sh->checkpoints;
  }
  if (store) {
    auto taken = co_await store->snapshot(turn.id);
    if (!taken.ok())
      sh->sink.notice("warn", "acp: couldn't checkpoint the workspace before turn " + turn.id +
                                  "; that turn can't be rewound: " + taken.error().to_string());
  }
  const std::uint64_t id = sh->next_request_id.fetch_add(1);
  auto [tx, rx] = rt::Oneshot<Answer>::channel();
  sh->pending.insert(id, std::move(tx));
  stdio_rpc::OutLine line(codec::acp_codec.encode_request(id, "session/prompt", turn.params), std::move(turn.handed));
  enum { sent, cancelled, closed } outcome;
  {
    std::lock_guard l(sh->m);
    if (sh->turns.active != turn.id || sh->turns.cancel_requested) {
      outcome = cancelled;
    } else if (sh->send_line(std::move(line))) {
      sh->turns.prompt_sent = true;
      outcome = sent;
    } else {
      sh->turns.prompt_sent = false;
      outcome = closed;
    }
  }
  if (outcome != sent) {
    sh->pending.take(id);
    std::lock_guard l(sh->m);
    sh->emit(
        ev::TurnFailed{turn.id, outcome == cancelled ? "cancelled" : "acp agent writer channel closed", std::nullopt});
    co_return;
  }
  auto answer = co_await sh->pending.wait<Answer>(id, std::move(rx), std::chrono::milliseconds::max());
  std::lock_guard l(sh->m);
  close_open_text_items_locked(*sh);
  finalize_open_tool_calls_locked(*sh, turn.id);
  if (!answer.ok()) co_return;
  if (!answer.value().ok) {
    const std::string err = json::dump(answer.value().value);
    sh->emit(ev::TurnFailed{turn.id, "acp `session/prompt` returned an error: " + err, std::nullopt}, err);
    co_return;
  }
  const Value& result = answer.value().value;
  const std::string raw = json::dump(result);
  std::optional<ev::TokenUsage> usage;
  if (result.is_object() && result.contains("usage")) {
    sh->usage_reported = true;
    usage = map::map_token_usage(result["usage"], sh->config.current_model());
    if (map::fold_turn_usage(sh->usage, result["usage"])) sh->emit(ev::SessionUsage{sh->usage}, raw);
  }
  auto stop = map::prompt_stop(result);
  switch (stop.stop) {
    case map::Stop::end_turn:
    case map::Stop::max_tokens:
    case map::Stop::max_turn_requests: sh->emit(ev::TurnCompleted{turn.id, usage}, raw); break;
    case map::Stop::refusal: sh->emit(ev::TurnFailed{turn.id, "refusal", std::nullopt}, raw); break;
    case map::Stop::cancelled: sh->emit(ev::TurnFailed{turn.id, "cancelled", std::nullopt}, raw); break;
    case map::Stop::unrecognized:
      sh->emit(ev::TurnFailed{turn.id, "unrecognized stopReason `" + stop.text + "`", std::nullopt}, raw);
      break;
  }
}

rt::awaitable<void> drive_turns(SharedPtr sh, QueuedTurn first) {
  QueuedTurn turn = std::move(first);
  for (;;) {
    const std::string id = turn.id;
    co_await run_turn(sh, std::move(turn));
    if (sh->shutting_down.load()) co_return;
    std::lock_guard l(sh->m);
    if (sh->turns.active && *sh->turns.active != id) co_return;
    sh->turns.active.reset();
    if (sh->turns.queue.empty()) {
      set_state_locked(*sh, SessionState::idle, "");
      co_return;
    }
    turn = std::move(sh->turns.queue.front());
    sh->turns.queue.pop_front();
    sh->turns.active = turn.id;
    sh->turns.prompt_sent = sh->turns.cancel_requested = sh->turns.cancel_sent = false;
    begin_turn_locked(*sh, turn);
  }
}

}  // namespace

void begin_turn_locked(Shared& sh, const QueuedTurn& turn) {
  const std::string raw = json::dump(turn.params);
  set_state_locked(sh, SessionState::running, raw);
  sh.emit(ev::TurnStarted{turn.id}, raw);
}

void start_turn_task(const SharedPtr& sh, QueuedTurn first) {
  if (auto group = sh->tasks.lock()) group->spawn(sh->ex, drive_turns(sh, std::move(first)));
}

rt::awaitable<Result<std::string>> accept_prompt(SharedPtr sh, ContentBlocks content,
                                                 std::optional<rt::OneshotSender<bool>> handed) {
  if (gone(*sh)) co_return Error(ErrorKind::no_live_process, "acp agent is no longer running");
  QueuedTurn turn;
  turn.id = "t-" + text::uuid_v4();
  turn.handed = std::move(handed);
  Value blocks = Value::array();
  for (const auto& b : content) blocks.push_back(map::content_block_to_acp(b));
  turn.params = Value::object();
  turn.params["sessionId"] = sh->native_id();
  turn.params["prompt"] = std::move(blocks);
  const std::string id = turn.id;
  bool begin = false;
  {
    std::lock_guard l(sh->m);
    if (sh->turns.active || sh->turns.rewinding) {
      sh->turns.queue.push_back(std::move(turn));
    } else {
      sh->turns.active = turn.id;
      sh->turns.prompt_sent = sh->turns.cancel_requested = sh->turns.cancel_sent = false;
      begin_turn_locked(*sh, turn);
      begin = true;
    }
  }
  if (begin) start_turn_task(sh, std::move(turn));
  co_return id;
}

void cancel_turns(Shared& sh, bool cancel_queued) {
  std::vector<std::string> dropped;
  std::unique_lock l(sh.m);
  if (cancel_queued) {
    for (auto& q : sh.turns.queue) dropped.push_back(q.id);
    sh.turns.queue.clear();
  }
  bool answered = false;
  if (sh.turns.active) {
    if (sh.turns.prompt_sent) {
      sh.turns.cancel_sent = true;
      Value note = {{"method", "session/cancel"}, {"params", {{"sessionId", sh.native_session_id.value_or("")}}}};
      sh.send_line(codec::acp_codec.line(std::move(note)));
      auto pending = std::exchange(sh.approvals, {});
      for (auto& [aid, p] : pending) {
        auto line = encode_pending_response(p, protocol::approvals::CancelTurn{}, true);
        if (!line.ok()) continue;
        sh.send_line(line.value());
        sh.emit(ev::ApprovalResolved{aid, "cancel-turn"}, line.value());
        answered = true;
      }
    } else {
      sh.turns.cancel_requested = true;
    }
  }
  if (answered && sh.approvals.empty() && sh.turns.active) set_state_locked(sh, SessionState::running, "");
  for (const auto& id : dropped) sh.emit(ev::TurnFailed{id, "cancelled", std::nullopt});
}

rt::awaitable<Result<std::string>> AcpAdapter::prompt(HandlePtr h, ContentBlocks content) {
  auto r = co_await accept_prompt(acp(*h).shared, std::move(content));
  co_return r;
}

rt::awaitable<Result<TrackedPrompt>> AcpAdapter::prompt_tracked(HandlePtr h, ContentBlocks content) {
  auto [report, handed] = rt::Oneshot<bool>::channel();
  auto accepting = accept_prompt(acp(*h).shared, std::move(content), std::move(report));
  auto r = co_await std::move(accepting);
  if (!r.ok()) co_return std::move(r).error();
  TrackedPrompt out;
  out.turn = std::move(r).value();
  out.handed = handed_by(std::move(handed), "acp: the prompt never reached the agent");
  co_return out;
}

rt::awaitable<Result<void>> AcpAdapter::steer(HandlePtr h, ContentBlocks content) {
  AcpHandle& a = acp(*h);
  auto sh = a.shared;
  bool into_turn = false;
  {
    std::lock_guard l(sh->m);
    into_turn = sh->turns.active && sh->turns.prompt_sent && !sh->turns.cancel_requested && !sh->turns.cancel_sent;
  }
  auto fallback = [sh, content]() -> rt::awaitable<Result<void>> {
    auto r = co_await accept_prompt(sh, content);
    if (!r.ok()) co_return std::move(r).error();
    co_return ok();
  };
  if (!into_turn || !a.supports_steering) {
    auto r = co_await fallback();
    co_return r;
  }
  Value blocks = Value::array();
  for (const auto& b : content) blocks.push_back(map::content_block_to_acp(b));
  Value params = Value::object();
  params["sessionId"] = sh->native_id();
  params["prompt"] = std::move(blocks);
  params["_meta"] = {{"steering", {{"idleBehavior", "promptRequired"}}}};
  auto r = co_await request(sh, "_session/steering", std::move(params), timings_.steering);
  if (r.ok()) {
    const Value& res = *r.result;
    std::string outcome = res.is_object() && res.contains("outcome") && res["outcome"].is_string()
                              ? res["outcome"].get<std::string>()
                              : "";
    if (outcome == "promptRequired") {
      auto f = co_await fallback();
      co_return f;
    }
    if (outcome == "startedNewTurn")
      sh->sink.notice(
          "warn", "acp: the agent started a separate turn for the steered message, outside the gateway's turn queue");
    co_return ok();
  }
  if (r.timed_out) {
    sh->sink.notice("warn",
                    "acp: the agent didn't confirm the steered message within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings_.steering).count()) +
                        "s — delivery into the running turn is unconfirmed (not queued, to avoid running it twice)");
    co_return ok();
  }
  sh->sink.notice("warn", "acp: steering the running turn failed, queued the message as the next turn instead: " +
                              r.failure->to_string());
  auto f = co_await fallback();
  co_return f;
}

rt::awaitable<Result<void>> AcpAdapter::interrupt(HandlePtr h, bool cancel_queued) {
  cancel_turns(*acp(*h).shared, cancel_queued);
  co_return ok();
}

rt::awaitable<Result<void>> AcpAdapter::rewind(HandlePtr h, std::string turn) {
  auto sh = acp(*h).shared;
  std::shared_ptr<const checkpoint::Checkpoints> store;
  {
    std::lock_guard l(sh->m);
    store = sh->checkpoints;
    if (!store) co_return Unsupported{"rewind"}.error();
    if (sh->turns.active)
      co_return Error(ErrorKind::invalid_params, "acp: can't rewind while turn " + *sh->turns.active +
                                                     " is running (restoring files under the live agent would race its "
                                                     "own edits) — interrupt it first");
    if (sh->turns.rewinding) co_return Error(ErrorKind::invalid_params, "acp: another rewind is already in progress");
    sh->turns.rewinding = true;
  }
  auto restored = co_await store->restore(turn);
  std::optional<QueuedTurn> next;
  {
    std::lock_guard l(sh->m);
    sh->turns.rewinding = false;
    if (!sh->turns.active && !sh->turns.queue.empty()) {
      next = std::move(sh->turns.queue.front());
      sh->turns.queue.pop_front();
      sh->turns.active = next->id;
      sh->turns.prompt_sent = sh->turns.cancel_requested = sh->turns.cancel_sent = false;
      begin_turn_locked(*sh, *next);
    }
  }
  if (next) start_turn_task(sh, std::move(*next));
  if (!restored.ok())
    co_return std::move(restored).error().context("acp: restoring the workspace checkpoint for turn " + turn);
  co_return ok();
}

EventStream AcpAdapter::events(Handle& h) {
  AcpHandle& a = acp(h);
  if (a.events_taken.exchange(true) || !a.events_rx)
    throw BrokenInvariant("AcpAdapter::events() called more than once on the same handle");
  EventStream s = std::move(*a.events_rx);
  a.events_rx.reset();
  return s;
}

rt::awaitable<Result<void>> AcpAdapter::shutdown(HandlePtr h) {
  AcpHandle& a = acp(*h);
  if (a.killed.exchange(true)) co_return ok();
  auto sh = a.shared;
  sh->shutting_down.store(true);
  {
    std::lock_guard l(sh->m);
    sh->turns.queue.clear();
  }
  if (a.child) {
    co_await a.guard.shutdown(a.child, timings_.shutdown_grace);
    const pid_t pgid = static_cast<pid_t>(a.guard.pgid);
    const auto deadline = rt::Clock::now() + std::chrono::seconds(5);
    while (::kill(-pgid, 0) == 0 && rt::Clock::now() < deadline) co_await rt::sleep_for(std::chrono::milliseconds(100));
    if (::kill(-pgid, 0) == 0) ::kill(-pgid, SIGKILL);
  }
  if (a.reader) a.reader->abort();
  if (a.writer) a.writer->abort();
  sh->close_sink();
  abandon_in_flight(*sh, "acp session shut down");
  co_await a.tasks->stop();
  co_return ok();
}

}  // namespace qz::adapters::agents::acp::adapter
