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

const SharedPtr& shared_of(const Handle& h) {
  const SharedPtr& sh = own_handle<ClaudeHandle>(h, kAdapterName).shared;
  if (!sh) throw BrokenInvariant("the Claude handle has no child");
  return sh;
}

HandlePtr wrap(std::unique_ptr<ClaudeHandle> h) { return HandlePtr(std::move(h)); }

}  // namespace

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::start(SessionSpec spec) {
  auto h = co_await spawn(opts_, std::move(spec), SpawnMode::start, std::nullopt);
  if (!h.ok()) co_return std::move(h).error().context("claude adapter start");
  co_return wrap(std::move(h).value());
}

namespace {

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

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::resume(SessionSpec spec, std::string id) {
  if (!transcript_exists(effective_config_dir(spec), id)) {
    log::warn(kTarget, "claude: no transcript for session " + id + "; starting a new conversation under that id");
    auto h = co_await start_fresh(opts_, std::move(spec), id);
    if (!h.ok()) co_return std::move(h).error().context("claude adapter resume");
    co_return wrap(std::move(h).value());
  }
  auto h = co_await spawn(opts_, spec, SpawnMode::resume, id);
  if (h.ok()) {
    auto asking =
        on_chat_call(h.value()->shared, [](const SharedPtr& chat) { (void)queue_command(chat, "/goal", true); });
    co_await std::move(asking);
    co_return wrap(std::move(h).value());
  }
  if (!is_died_during_initialize(h.error())) co_return std::move(h).error().context("claude adapter resume");
  const std::string first = h.error().to_string();
  log::warn(kTarget, "claude: --resume " + id + " exited during startup (" + first +
                         "); starting a new conversation under that id");
  auto fresh = co_await start_fresh(opts_, std::move(spec), id);
  if (!fresh.ok())
    co_return std::move(fresh).error().context("after `--resume` failed: " + first).context("claude adapter resume");
  co_return wrap(std::move(fresh).value());
}

rt::awaitable<Result<HandlePtr>> ClaudeAdapter::fork(SessionSpec spec, std::string id) {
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
  auto cancel = queue_claude_approval_response(sh, approval_id, decision);
  if (!cancel.ok()) co_return std::move(cancel).error();
  if (cancel.value()) {
    auto r = co_await interrupt_turns(sh, false);
    if (!r.ok())
      sh->emit(ev::Notice{"warn", "claude: CancelTurn's follow-up interrupt failed (the tool call was still denied): " +
                                      r.error().message()});
  }
  co_return ok();
}

rt::awaitable<Result<void>> rewind_files(SharedPtr sh, std::string turn) {
  auto i = sh->turns.uuids.find(turn);
  if (i == sh->turns.uuids.end()) co_return Error(ErrorKind::not_found, "claude: no tracked user-message id for turn " + turn);
  json::Value req = json::Value::object();
  req["subtype"] = "rewind_files";
  req["user_message_id"] = i->second;
  req["dry_run"] = false;
  auto r = co_await send_control_request(sh, std::move(req));
  if (!r.ok()) co_return std::move(r).error();
  const json::Value& a = r.value();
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
  std::string value = catalog_value_for(sh->models.rows, std::nullopt, model);
  auto r = co_await switch_model(sh, std::move(value));
  if (!r.ok()) co_return std::move(r).error();
  emit_model_and_effort(sh);
  co_return ok();
}

rt::awaitable<Result<void>> change_effort(SharedPtr sh, std::string effort) {
  const std::vector<std::string> offered = sh->models.efforts;
  if (std::find(offered.begin(), offered.end(), effort) == offered.end()) {
    std::string list;
    for (const auto& o : offered) list += (list.empty() ? "" : ", ") + o;
    co_return Error(ErrorKind::invalid_params, "claude: effort `" + effort +
                                                   "` is not offered for this session's model (offered: " +
                                                   (list.empty() ? "none" : list) + ")");
  }
  auto r = co_await pin_effort(sh, effort);
  if (!r.ok()) co_return std::move(r).error();
  if (r.value()) sh->emit(ev::SessionEffort{sh->models.effort});
  co_return ok();
}

// Queues `command` as a turn of its own.
rt::awaitable<Result<void>> queue_on_chat(SharedPtr sh, std::string command) {
  auto queuing = on_chat_call(sh, [command](const SharedPtr& chat) { (void)queue_command(chat, command, false); });
  co_await std::move(queuing);
  co_return ok();
}

}  // namespace

rt::awaitable<Result<std::string>> ClaudeAdapter::prompt(HandlePtr h, ContentBlocks content) {
  auto prompting = on_chat_call(shared_of(*h), [content = std::move(content)](const SharedPtr& chat) {
    return prompt_turn(chat, content);
  });
  auto turn = co_await std::move(prompting);
  co_return turn;
}

rt::awaitable<Result<void>> ClaudeAdapter::steer(HandlePtr h, ContentBlocks content) {
  // The steering text reaches Claude Code as one more user message.
  auto prompting = on_chat_call(shared_of(*h), [content = std::move(content)](const SharedPtr& chat) {
    return prompt_turn(chat, content);
  });
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return std::move(turn).error();
  co_return ok();
}

rt::awaitable<Result<void>> ClaudeAdapter::interrupt(HandlePtr h, bool cancel_queued) {
  auto sh = shared_of(*h);
  auto interrupting = on_chat(sh, interrupt_turns(sh, cancel_queued));
  auto r = co_await std::move(interrupting);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::respond(HandlePtr h, std::string approval_id,
                                                   protocol::approvals::ApprovalDecision decision) {
  auto sh = shared_of(*h);
  auto answering = on_chat(sh, answer_approval(sh, std::move(approval_id), std::move(decision)));
  auto r = co_await std::move(answering);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::rewind(HandlePtr h, std::string turn) {
  auto sh = shared_of(*h);
  auto rewinding = on_chat(sh, rewind_files(sh, std::move(turn)));
  auto r = co_await std::move(rewinding);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::set_model(HandlePtr h, std::string model) {
  auto sh = shared_of(*h);
  auto changing = on_chat(sh, change_model(sh, std::move(model)));
  auto r = co_await std::move(changing);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::set_effort(HandlePtr h, std::string effort) {
  auto sh = shared_of(*h);
  auto changing = on_chat(sh, change_effort(sh, std::move(effort)));
  auto r = co_await std::move(changing);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::set_goal(HandlePtr h, std::string objective) {
  std::string trimmed(trim(objective));
  if (trimmed.empty() || trimmed == "clear") co_return Error(ErrorKind::invalid_params, "claude: a goal needs an objective");
  auto queuing = queue_on_chat(shared_of(*h), "/goal " + trimmed);
  auto r = co_await std::move(queuing);
  co_return r;
}

rt::awaitable<Result<void>> ClaudeAdapter::clear_goal(HandlePtr h) {
  auto queuing = queue_on_chat(shared_of(*h), "/goal clear");
  auto r = co_await std::move(queuing);
  co_return r;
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
      std::string title(trim(t->get_ref<const std::string&>()));
      if (!title.empty()) co_return std::optional<std::string>(std::move(title));
    }
  }
  co_return std::optional<std::string>();
}

protocol::session::Capabilities ClaudeAdapter::capabilities(const Handle& h) const {
  auto caps = shared_of(h)->capabilities.load();
  if (!caps) throw BrokenInvariant("the Claude chat has published no capabilities");
  return *caps;
}

bool ClaudeAdapter::busy_in_background(const Handle& h) const { return shared_of(h)->busy.load(); }

EventStream ClaudeAdapter::events(Handle& h) {
  auto& ch = own_handle<ClaudeHandle>(h, kAdapterName);
  if (ch.events_taken.exchange(true) || !ch.events_rx)
    throw BrokenInvariant("ClaudeAdapter::events() called more than once on the same handle");
  EventStream rx = std::move(*ch.events_rx);
  ch.events_rx.reset();
  return rx;
}

rt::awaitable<Result<void>> ClaudeAdapter::shutdown(HandlePtr h) {
  co_await shutdown_handle(own_handle<ClaudeHandle>(*h, kAdapterName), opts_.timings.shutdown_grace);
  co_return ok();
}

rt::awaitable<Result<protocol::session::ModelCatalog>> ClaudeAdapter::probe_catalog(session_spec::EnvPairs env,
                                                                                     std::filesystem::path cwd) const {
  auto r = co_await run_probe(opts_, std::move(env), std::move(cwd));
  co_return r;
}

}  // namespace qz::adapters::agents::claude::adapter
