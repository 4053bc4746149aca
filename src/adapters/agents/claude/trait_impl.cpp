// The adapter interface over a Claude Code chat.

#include <algorithm>

#include "adapters/agents/claude/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;

namespace {

// Hands out a reference into the handle, not a new owner. Methods that go on using the chat after
// a co_await copy it into a local SharedPtr first. A handle without a child counts as a broken
// invariant, so this throws and does not return an error Result.
const SharedPtr& shared_of(const Handle& h) {
  const SharedPtr& sh = h.claude().shared;
  if (!sh) throw BrokenInvariant("the Claude handle has no child");
  return sh;
}

Handle wrap(std::unique_ptr<ClaudeHandle> h) { return Handle(std::move(h)); }

}  // namespace

rt::awaitable<Result<Handle>> ClaudeAdapter::start(SessionSpec spec) {
  // No session id is passed here; resume and fork pass the one their caller gave.
  auto h = co_await spawn(opts_, std::move(spec), SpawnMode::start, std::nullopt);
  if (!h.ok()) co_return std::move(h).error().context("claude adapter start");
  co_return wrap(std::move(h).value());
}

namespace {

// Shared by both fallbacks of resume. The notice is emitted before the handle is returned, so it
// is already among the chat's events when the caller first gets hold of them.
rt::awaitable<Result<std::unique_ptr<ClaudeHandle>>> start_fresh(Options opts, SessionSpec spec, std::string id) {
  auto h = co_await spawn(opts, std::move(spec), SpawnMode::fresh, id);
  if (!h.ok()) co_return std::move(h).error();
  h.value()->shared->emit(ev::Notice{
      "warn", "Claude had no stored conversation for this session (" + id +
                  ") — it never ran a turn, or its transcript was removed — so a new conversation was started. "
                  "Earlier turns shown here are not in the model's context."});
  co_return std::move(h).value();
}

}  // namespace

// Ends in one of three ways: without a transcript a fresh conversation starts at once under the
// same id; with one the child is asked to resume it; and if that child dies while initializing,
// the fresh start is used after all.
rt::awaitable<Result<Handle>> ClaudeAdapter::resume(SessionSpec spec, std::string id) {
  if (!transcript_exists(effective_config_dir(spec), id)) {
    log::warn(kTarget, "claude: no transcript for session " + id + "; starting a new conversation under that id");
    auto h = co_await start_fresh(opts_, std::move(spec), id);
    if (!h.ok()) co_return std::move(h).error().context("claude adapter resume");
    co_return wrap(std::move(h).value());
  }
  // The spec is copied here, not moved, because the fallback below needs it again.
  auto h = co_await spawn(opts_, spec, SpawnMode::resume, id);
  // The hidden /goal runs as a turn of its own that clients are not told about, so its id is
  // dropped.
  if (h.ok()) {
    (void)queue_command(h.value()->shared, "/goal", true);
    co_return wrap(std::move(h).value());
  }
  // Only a death during initialize leads to a new conversation. Other failures go back to the
  // caller, so the stored conversation is not replaced by an empty one because of them.
  if (!is_died_during_initialize(h.error())) co_return std::move(h).error().context("claude adapter resume");
  // Kept as text so that, if the fresh start fails too, the final error names both causes.
  const std::string first = h.error().to_string();
  log::warn(kTarget, "claude: --resume " + id + " exited during startup (" + first +
                         "); starting a new conversation under that id");
  auto fresh = co_await start_fresh(opts_, std::move(spec), id);
  if (!fresh.ok())
    co_return std::move(fresh).error().context("after `--resume` failed: " + first).context("claude adapter resume");
  co_return wrap(std::move(fresh).value());
}

rt::awaitable<Result<Handle>> ClaudeAdapter::fork(SessionSpec spec, std::string id) {
  // Unlike resume, there is no fallback to a fresh conversation: without a transcript the fork is
  // refused before a process is spawned.
  if (!transcript_exists(effective_config_dir(spec), id))
    co_return Error("there is no conversation to fork yet: Claude has no stored transcript for this chat (it never "
                    "ran a turn, or the transcript was removed)")
        .context("claude adapter fork");
  auto h = co_await spawn(opts_, std::move(spec), SpawnMode::fork, id);
  if (!h.ok()) co_return std::move(h).error().context("claude adapter fork");
  co_return wrap(std::move(h).value());
}

rt::awaitable<Result<std::string>> ClaudeAdapter::prompt(HandlePtr h, ContentBlocks content) {
  // There is no co_await here, so the prompt is registered and written in one step. Text that is a
  // slash command comes back with the id of a queued command, which may not have been sent yet.
  auto turn = prompt_turn(shared_of(*h), content);
  co_return turn;
}

rt::awaitable<Result<void>> ClaudeAdapter::steer(HandlePtr h, ContentBlocks content) {
  // The steering text reaches Claude Code as one more user message.
  auto turn = prompt_turn(shared_of(*h), content);
  // The turn id is dropped; the caller learns only whether the message was accepted.
  if (!turn.ok()) co_return std::move(turn).error();
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::interrupt(HandlePtr h, bool cancel_queued) {
  auto r = co_await interrupt_turns(shared_of(*h), cancel_queued);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::respond(HandlePtr h, std::string approval_id,
                                                   protocol::approvals::ApprovalDecision decision) {
  auto sh = shared_of(*h);
  // The value is true only for CancelTurn. The denial is then already written, and the interrupt
  // follows it.
  auto cancel = queue_claude_approval_response(sh, approval_id, decision);
  if (!cancel.ok()) co_return std::move(cancel).error();
  if (cancel.value()) {
    // Passing false leaves prompts queued behind the cancelled turn in place. A failed interrupt
    // becomes a notice and not an error, because the approval itself has been resolved and can't
    // be answered a second time.
    auto r = co_await interrupt_turns(sh, false);
    if (!r.ok())
      sh->emit(ev::Notice{"warn", "claude: CancelTurn's follow-up interrupt failed (the tool call was still denied): " +
                                      r.error().message()});
  }
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::rewind(HandlePtr h, std::string turn) {
  auto sh = shared_of(*h);
  std::optional<std::string> uuid;
  {
    // The id is copied out so that the lock is released before the co_await below.
    std::lock_guard l(sh->turns_m);
    auto i = sh->turns.uuids.find(turn);
    if (i != sh->turns.uuids.end()) uuid = i->second;
  }
  // Hidden commands are never entered in uuids, so they can't be rewound to and end here as well.
  if (!uuid) co_return Error(ErrorKind::not_found, "claude: no tracked user-message id for turn " + turn);
  json::Value req = json::Value::object();
  req["subtype"] = "rewind_files";
  req["user_message_id"] = *uuid;
  req["dry_run"] = false;
  auto r = co_await send_control_request(sh, std::move(req));
  if (!r.ok()) co_return std::move(r).error();
  const json::Value& a = r.value();
  // An answered request is not yet a rewind: only a boolean true in canRewind counts. A missing
  // field, another type or a reply that is not an object falls through to the error below.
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

rt::awaitable<Result<void>> ClaudeAdapter::set_model(HandlePtr h, std::string model) {
  auto sh = shared_of(*h);
  std::string value;
  {
    std::lock_guard l(sh->models_m);
    // The requested name is matched against the catalog rows under the lock, and the switch uses
    // the resulting value, not the caller's text.
    value = catalog_value_for(sh->models.rows, std::nullopt, model);
  }
  auto r = co_await switch_model(sh, value);
  if (!r.ok()) co_return std::move(r).error();
  // Reached only after a successful switch, so a refused model produces no event here.
  emit_model_and_effort(sh);
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::set_effort(HandlePtr h, std::string effort) {
  auto sh = shared_of(*h);
  std::vector<std::string> offered;
  {
    std::lock_guard l(sh->models_m);
    offered = sh->models.efforts;
  }
  // Checked against a copy, since pin_effort suspends. With `low` and `high` offered, `max` is
  // refused with "(offered: low, high)"; a model that offers no efforts refuses each value with
  // "(offered: none)".
  if (std::find(offered.begin(), offered.end(), effort) == offered.end()) {
    std::string list;
    for (const auto& o : offered) list += (list.empty() ? "" : ", ") + o;
    co_return Error(ErrorKind::invalid_params, "claude: effort `" + effort +
                                                   "` is not offered for this session's model (offered: " +
                                                   (list.empty() ? "none" : list) + ")");
  }
  auto r = co_await pin_effort(sh, effort);
  if (!r.ok()) co_return std::move(r).error();
  // A false value is still a success, but no event is emitted for it.
  if (r.value()) {
    // Read back from the models and not taken from the argument, so the event carries what is
    // recorded after the wait.
    std::optional<std::string> current;
    {
      std::lock_guard l(sh->models_m);
      current = sh->models.effort;
    }
    sh->emit(ev::SessionEffort{current});
  }
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::set_goal(HandlePtr h, std::string objective) {
  std::string trimmed(trim(objective));
  // `clear` is refused because "/goal clear" is the very command clear_goal sends: as an objective
  // it would remove the goal. The check is on the trimmed text, so " clear " is refused too, while
  // "clear the backlog" passes.
  if (trimmed.empty() || trimmed == "clear") co_return Error(ErrorKind::invalid_params, "claude: a goal needs an objective");
  (void)queue_command(shared_of(*h), "/goal " + trimmed, false);
  // Success means the command was queued. While a turn is active it waits, and the child's
  // reaction is not reported here.
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::clear_goal(HandlePtr h) {
  (void)queue_command(shared_of(*h), "/goal clear", false);
  co_return ok();
}

rt::awaitable<Result<std::optional<std::string>>> ClaudeAdapter::generate_title(HandlePtr h, std::string text) {
  json::Value req = json::Value::object();
  req["subtype"] = "generate_session_title";
  req["description"] = text;
  req["persist"] = false;
  auto r = co_await send_control_request(shared_of(*h), std::move(req));
  if (!r.ok()) co_return std::move(r).error();
  const json::Value& a = r.value();
  if (a.is_object()) {
    auto t = a.find("title");
    if (t != a.end() && t->is_string()) {
      // A title of white space only is trimmed to nothing and treated like a missing one.
      std::string title(trim(t->get_ref<const std::string&>()));
      if (!title.empty()) co_return std::optional<std::string>(std::move(title));
    }
  }
  // A reply without a usable title is a success with an empty value; errors are kept for requests
  // that failed.
  co_return std::optional<std::string>();
}

protocol::session::Capabilities ClaudeAdapter::capabilities(const Handle& h) const {
  const auto& sh = shared_of(h);
  protocol::session::Capabilities c;
  c.steer = false;
  c.rewind = c.fork = c.persist_rules = c.updated_input = c.cancel_turn = c.context_usage = c.set_model = true;
  {
    // Each of the three locks is released before the next is taken, so no order between them has
    // to be kept.
    std::lock_guard l(sh->models_m);
    c.model_options = sh->models.catalog().models;
    c.efforts = sh->models.efforts;
  }
  for (const auto& o : c.model_options) c.models.push_back(o.value);
  {
    std::lock_guard l(sh->mcp_m);
    c.collab = std::find(sh->mcp.expected.begin(), sh->mcp.expected.end(), session_spec::kCollabServerName) !=
               sh->mcp.expected.end();
  }
  c.set_mode = true;
  c.modes = {"default", "acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"};
  // Derived from the list copied above: a model without efforts turns the operation off.
  c.set_effort = !c.efforts.empty();
  c.set_goal = true;
  {
    std::lock_guard l(sh->commands_m);
    c.commands = sh->commands;
  }
  c.commands_between_turns = true;
  return c;
}

bool ClaudeAdapter::busy_in_background(const Handle& h) const {
  // The qualifier is needed: inside the class the bare name finds this method, not the free
  // function.
  return adapter::busy_in_background(shared_of(h));
}

EventStream ClaudeAdapter::events(Handle& h) {
  auto& ch = h.claude();
  std::lock_guard l(ch.m);
  // The stream has a single reader, so a second call throws.
  if (!ch.events_rx) throw BrokenInvariant("ClaudeAdapter::events() called more than once on the same handle");
  EventStream rx = std::move(*ch.events_rx);
  // A moved-from optional still holds a value. Without the reset the check above would pass again
  // and hand out an emptied stream.
  ch.events_rx.reset();
  return rx;
}

rt::awaitable<Result<void>> ClaudeAdapter::shutdown(HandlePtr h) {
  // Waits for the shutdown to finish, with the configured grace period; the caller gets success in
  // each case.
  co_await shutdown_handle(h->claude(), opts_.timings.shutdown_grace);
  co_return ok();
}

rt::awaitable<Result<protocol::session::ModelCatalog>> ClaudeAdapter::probe_catalog(session_spec::EnvPairs env,
                                                                                     std::filesystem::path cwd) const {
  auto r = co_await run_probe(opts_, std::move(env), std::move(cwd));
  co_return r;
}

}  // namespace qz::adapters::agents::claude::adapter
