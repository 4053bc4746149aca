// The adapter interface over a Claude Code chat. Every operation that reads or changes the chat's state
// runs on the chat's strand (on_chat); the rest run on the caller's task.

#include <algorithm>

#include "adapters/agents/claude/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;

namespace {

constexpr std::string_view kAdapterName = "ClaudeAdapter";

// The returned reference points into the handle, so it is good only while the handle lives; a
// caller that goes on past that copies the pointer, as with_chat does. A handle without shared
// state throws here, so callers dereference the result without a check of their own.
const SharedPtr& shared_of(const Handle& h) {
  const SharedPtr& sh = own_handle<ClaudeHandle>(h, kAdapterName).shared;
  if (!sh) throw BrokenInvariant("the Claude handle has no child");
  return sh;
}

HandlePtr wrap(std::unique_ptr<ClaudeHandle> h) { return HandlePtr(std::move(h)); }

// Runs `body(sh)` on the chat's strand; the caller's handle (whose end ends the child) is kept until it ends.
template <class Body>
auto with_chat(HandlePtr h, Body body) -> decltype(body(SharedPtr())) {
  // `h` and `body` are by-value parameters, so both sit in this coroutine's frame until the result
  // is back. That matters for bodies that are themselves coroutine lambdas: they read their
  // captures through `body`, which must not go before they finish.
  auto sh = shared_of(*h);
  auto running = on_chat(sh, body(sh));
  auto r = co_await std::move(running);
  co_return r;
}

}  // namespace

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::start(SessionSpec spec) {
  // A plain start passes no session id; the other spawn modes used here (fresh, resume, fork) each
  // pass one.
  auto h = co_await spawn(opts_, std::move(spec), SpawnMode::start, std::nullopt);
  if (!h.ok()) co_return std::move(h).error().context("claude adapter start");
  co_return wrap(std::move(h).value());
}

namespace {

// The shared fallback of resume: spawns in fresh mode under the id that was asked for, then tells
// the chat that the model does not know the earlier turns. Errors go back without context, since
// each caller adds its own.
rt::awaitable<Result<std::unique_ptr<ClaudeHandle>>> start_fresh(Options opts, SessionSpec spec, std::string id) {
  auto h = co_await spawn(opts, std::move(spec), SpawnMode::fresh, id);
  if (!h.ok()) co_return std::move(h).error();
  auto telling = on_chat_call(h.value()->shared, [id](const SharedPtr& chat) {
    chat->emit(ev::Notice{"warn", "Claude had no stored conversation for this session (" + id +
                                      ") — it never ran a turn, or its transcript was removed — so a new "
                                      "conversation was started. Earlier turns shown here are not in the model's "
                                      "context."});
  });
  // Awaited before the handle is returned, so the notice is emitted before the caller can send a
  // first prompt.
  co_await std::move(telling);
  co_return std::move(h).value();
}

}  // namespace

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::resume(SessionSpec spec, std::string id) {
  // Looked up before anything is spawned. With no transcript there is nothing to resume, so a new
  // conversation starts at once instead of after a failed child.
  if (!transcript_exists(effective_config_dir(spec), id)) {
    log::warn(kTarget, "claude: no transcript for session " + id + "; starting a new conversation under that id");
    auto h = co_await start_fresh(opts_, std::move(spec), id);
    if (!h.ok()) co_return std::move(h).error().context("claude adapter resume");
    co_return wrap(std::move(h).value());
  }
  // `spec` is copied here, not moved, because the fallback below needs it again when this child
  // dies during startup.
  auto h = co_await spawn(opts_, spec, SpawnMode::resume, id);
  if (h.ok()) {
    // A bare `/goal`, without the objective that set_goal would append, is queued before the
    // handle is handed out. What queue_command returns is dropped, so a refusal there does not
    // fail the resume.
    auto asking =
        on_chat_call(h.value()->shared, [](const SharedPtr& chat) { (void)queue_command(chat, "/goal", true); });
    co_await std::move(asking);
    co_return wrap(std::move(h).value());
  }
  // Only a child that died during initialize leads to a new conversation. Any other failure is
  // returned as it is, since starting afresh would hide it and leave the earlier context behind.
  if (!is_died_during_initialize(h.error())) co_return std::move(h).error().context("claude adapter resume");
  // Kept as text because it is used twice: in the log line, and in the error when the fresh start
  // fails too, so that both failures are reported together.
  const std::string first = h.error().to_string();
  log::warn(kTarget, "claude: --resume " + id + " exited during startup (" + first +
                         "); starting a new conversation under that id");
  auto fresh = co_await start_fresh(opts_, std::move(spec), id);
  if (!fresh.ok())
    co_return std::move(fresh).error().context("after `--resume` failed: " + first).context("claude adapter resume");
  co_return wrap(std::move(fresh).value());
}

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::fork(SessionSpec spec, std::string id) {
  // Unlike resume, a missing transcript is an error here: a fork has no earlier conversation to
  // copy, and no new one is started in its place.
  if (!transcript_exists(effective_config_dir(spec), id))
    co_return Error("there is no conversation to fork yet: Claude has no stored transcript for this chat (it never "
                    "ran a turn, or the transcript was removed)")
        .context("claude adapter fork");
  auto h = co_await spawn(opts_, std::move(spec), SpawnMode::fork, id);
  if (!h.ok()) co_return std::move(h).error().context("claude adapter fork");
  co_return wrap(std::move(h).value());
}

namespace {

rt::awaitable<Result<void>> answer_approval(SharedPtr sh, std::string approval_id,
                                            protocol::approvals::ApprovalDecision decision) {
  // The answer is queued first, and its result says whether the decision also calls for an
  // interrupt. The order matters: by the time the interrupt can fail, the tool call has been
  // answered.
  auto cancel = queue_claude_approval_response(sh, approval_id, decision);
  if (!cancel.ok()) co_return std::move(cancel).error();
  if (cancel.value()) {
    // `false` is the cancel_queued argument, so prompts waiting in the queue are not cancelled
    // along with the turn. A failed interrupt becomes a warning and the method still returns ok,
    // because the approval itself went through.
    auto r = co_await interrupt_turns(sh, false);
    if (!r.ok())
      sh->emit(ev::Notice{"warn", "claude: CancelTurn's follow-up interrupt failed (the tool call was still denied): " +
                                      r.error().message()});
  }
  co_return ok();
}

rt::awaitable<Result<void>> rewind_files(SharedPtr sh, std::string turn) {
  // Translates the chat's turn id into the user-message id that Claude Code knows. A turn without
  // an entry fails with not_found before any request is sent.
  auto i = sh->turns.uuids.find(turn);
  if (i == sh->turns.uuids.end())
    co_return Error(ErrorKind::not_found, "claude: no tracked user-message id for turn " + turn);
  json::Value req = json::Value::object();
  req["subtype"] = "rewind_files";
  // The id is copied into the request before the await below; the iterator is not used after it,
  // when other work on the strand may have changed the map.
  req["user_message_id"] = i->second;
  req["dry_run"] = false;
  auto r = co_await send_control_request(sh, std::move(req));
  if (!r.ok()) co_return std::move(r).error();
  const json::Value& a = r.value();
  // Getting an answer is not yet success: only an object whose `canRewind` is the boolean true
  // counts. With `{"canRewind": false, "error": "x"}` the caller gets "claude rewind_files failed:
  // x"; without a string `error`, the default reason below is used.
  if (a.is_object()) {
    auto can = a.find("canRewind");
    if (can != a.end() && can->is_boolean() && can->get<bool>()) co_return ok();
  }
  std::string reason = "rewind_files declined without a reason";
  if (a.is_object()) {
    auto e = a.find("error");
    if (e != a.end() && e->is_string()) reason = e->get<std::string>();
  }
  co_return Error("claude rewind_files failed: " + reason);
}

rt::awaitable<Result<void>> change_model(SharedPtr sh, std::string model) {
  // The requested name is first mapped through the catalog rows to the value that switch_model
  // takes.
  std::string value = catalog_value_for(sh->models.rows, std::nullopt, model);
  auto r = co_await switch_model(sh, std::move(value));
  if (!r.ok()) co_return std::move(r).error();
  // Reached only after the switch succeeded, so a refused model leaves the published model and
  // effort as they were.
  emit_model_and_effort(sh);
  co_return ok();
}

rt::awaitable<Result<void>> change_effort(SharedPtr sh, std::string effort) {
  // Checked before pin_effort is called, against the efforts of the session's current model. If
  // these are low and high, asking for max gives "(offered: low, high)"; an empty list refuses
  // every effort and reads "none".
  const std::vector<std::string> offered = sh->models.efforts;
  if (std::find(offered.begin(), offered.end(), effort) == offered.end()) {
    std::string list;
    for (const auto& o : offered) list += (list.empty() ? "" : ", ") + o;
    co_return Error(ErrorKind::invalid_params,
                    "claude: effort `" + effort +
                        "` is not offered for this session's model (offered: " + (list.empty() ? "none" : list) + ")");
  }
  auto r = co_await pin_effort(sh, effort);
  if (!r.ok()) co_return std::move(r).error();
  // The event is sent only when pin_effort returns true, and carries the effort held in the chat's
  // state, not the argument.
  if (r.value()) sh->emit(ev::SessionEffort{sh->models.effort});
  co_return ok();
}

// Queues `command` as a turn of its own.
rt::awaitable<Result<void>> queue_on_chat(SharedPtr sh, std::string command) {
  (void)queue_command(sh, std::move(command), false);
  co_return ok();
}

}  // namespace

rt::awaitable<Result<std::string>> ClaudeAdapter::prompt(HandlePtr h, ContentBlocks content) {
  return with_chat(std::move(h), [content = std::move(content)](SharedPtr sh) -> rt::awaitable<Result<std::string>> {
    co_return prompt_turn(sh, content);
  });
}

rt::awaitable<Result<TrackedPrompt>> ClaudeAdapter::prompt_tracked(HandlePtr h, ContentBlocks content) {
  auto [report, handed] = rt::Oneshot<bool>::channel();
  // The sender is held through a shared pointer because the lambda's captures are const: it could
  // not be moved out of a direct capture, but it can through `*sending`. This works once, which is
  // enough since with_chat calls the body once.
  auto sending = std::make_shared<rt::OneshotSender<bool>>(std::move(report));
  auto prompting = with_chat(
      std::move(h), [content = std::move(content), sending](SharedPtr sh) -> rt::awaitable<Result<std::string>> {
        co_return prompt_turn(sh, content, std::move(*sending));
      });
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return std::move(turn).error();
  TrackedPrompt out;
  out.turn = std::move(turn).value();
  // The turn id is returned without waiting for delivery; `handed` reports that later, with this
  // text as the error if the message does not get there.
  out.handed = handed_by(std::move(handed), "claude: the message never reached Claude Code");
  co_return out;
}

rt::awaitable<Result<void>> ClaudeAdapter::steer(HandlePtr h, ContentBlocks content) {
  // The steering text reaches Claude Code as one more user message.
  auto prompting = prompt(std::move(h), std::move(content));
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return std::move(turn).error();
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::interrupt(HandlePtr h, bool cancel_queued) {
  return with_chat(std::move(h), [cancel_queued](SharedPtr sh) { return interrupt_turns(sh, cancel_queued); });
}

rt::awaitable<Result<void>> ClaudeAdapter::respond(HandlePtr h, std::string approval_id,
                                                   protocol::approvals::ApprovalDecision decision) {
  // answer_approval takes its arguments by value, so its own frame holds copies for as long as it
  // runs.
  return with_chat(std::move(h), [approval_id = std::move(approval_id), decision = std::move(decision)](SharedPtr sh) {
    return answer_approval(sh, approval_id, decision);
  });
}

rt::awaitable<Result<void>> ClaudeAdapter::rewind(HandlePtr h, std::string turn) {
  return with_chat(std::move(h), [turn = std::move(turn)](SharedPtr sh) { return rewind_files(sh, turn); });
}

rt::awaitable<Result<void>> ClaudeAdapter::set_model(HandlePtr h, std::string model) {
  return with_chat(std::move(h), [model = std::move(model)](SharedPtr sh) { return change_model(sh, model); });
}

rt::awaitable<Result<void>> ClaudeAdapter::set_effort(HandlePtr h, std::string effort) {
  return with_chat(std::move(h), [effort = std::move(effort)](SharedPtr sh) { return change_effort(sh, effort); });
}

rt::awaitable<Result<void>> ClaudeAdapter::set_goal(HandlePtr h, std::string objective) {
  std::string trimmed(trim(objective));
  // `clear` is refused as an objective because "/goal clear" is exactly what clear_goal sends. The
  // comparison is on the whole trimmed text: " clear " is refused, while "clear the backlog" is
  // queued as a goal.
  if (trimmed.empty() || trimmed == "clear")
    co_return Error(ErrorKind::invalid_params, "claude: a goal needs an objective");
  auto queuing =
      with_chat(std::move(h), [command = "/goal " + trimmed](SharedPtr sh) { return queue_on_chat(sh, command); });
  auto r = co_await std::move(queuing);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::clear_goal(HandlePtr h) {
  return with_chat(std::move(h), [](SharedPtr sh) { return queue_on_chat(sh, "/goal clear"); });
}

rt::awaitable<Result<std::optional<std::string>>> ClaudeAdapter::generate_title(HandlePtr h, std::string text) {
  json::Value req = json::Value::object();
  req["subtype"] = "generate_session_title";
  req["description"] = text;
  req["persist"] = false;
  // Sent from the caller's task, not through with_chat; the parameter `h` keeps the handle alive
  // until the answer is in.
  auto r = co_await send_control_request(shared_of(*h), std::move(req));
  if (!r.ok()) co_return std::move(r).error();
  // A failed request is an error, but an answer without a usable title (missing, not a string, or
  // blank after trimming) gives an empty optional.
  const json::Value& a = r.value();
  if (a.is_object()) {
    auto t = a.find("title");
    if (t != a.end() && t->is_string()) {
      std::string title(trim(t->get_ref<const std::string&>()));
      if (!title.empty()) co_return std::optional<std::string>(std::move(title));
    }
  }
  co_return std::optional<std::string>();
}

protocol::session::Capabilities ClaudeAdapter::capabilities(const Handle& h) const {
  Shared& sh = *shared_of(h);
  std::shared_ptr<const protocol::session::Capabilities> caps;
  {
    // This runs off the strand, so the pointer is copied under the lock. The object behind it is
    // const and kept alive by that copy, so it can be read after the lock is released.
    std::lock_guard lock(sh.capabilities_lock);
    caps = sh.capabilities;
  }
  if (!caps) throw BrokenInvariant("the Claude chat has published no capabilities");
  return *caps;
}

bool ClaudeAdapter::busy_in_background(const Handle& h) const { return shared_of(h)->busy.load(); }

EventStream ClaudeAdapter::events(Handle& h) {
  auto& ch = own_handle<ClaudeHandle>(h, kAdapterName);
  // The atomic exchange comes first, so of several callers only one gets past it and touches
  // `events_rx`; the rest throw.
  if (ch.events_taken.exchange(true) || !ch.events_rx)
    throw BrokenInvariant("ClaudeAdapter::events() called more than once on the same handle");
  EventStream rx = std::move(*ch.events_rx);
  // Moving out of an optional's value leaves the optional engaged, so it is emptied explicitly.
  ch.events_rx.reset();
  return rx;
}

rt::awaitable<Result<void>> ClaudeAdapter::shutdown(HandlePtr h) {
  // Called directly with the handle, not through with_chat. The method returns ok once
  // shutdown_handle has finished and passes on no result from it.
  co_await shutdown_handle(own_handle<ClaudeHandle>(*h, kAdapterName), opts_.timings.shutdown_grace);
  co_return ok();
}

rt::awaitable<Result<protocol::session::ModelCatalog>> ClaudeAdapter::probe_catalog(session_spec::EnvPairs env,
                                                                                    std::filesystem::path cwd) const {
  auto r = co_await run_probe(opts_, std::move(env), std::move(cwd));
  co_return r;
}

}  // namespace qz::adapters::agents::claude::adapter
