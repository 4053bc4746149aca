// Bringing a chat's thread up: a new one (start), the chat's own after a restart (resume, with a fresh
// thread when Codex kept no history of it) or a copy of another chat's (fork); and which model and effort
// the thread runs.

#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;

namespace {

// What a chat asks its thread to run. An empty member is left out of the request, so that Codex
// chooses.
struct Selection {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

BootSpec boot_spec(const SessionSpec& spec) {
  return BootSpec{spec.session_id, spec.cwd, spec.env, spec.mcp_servers, spec.model};
}

// Parameters shared by start, resume and fork. "read-only" is the one mode that changes the
// sandbox, and it is paired with the "untrusted" policy; any other mode string is passed on
// unchanged as the approval policy, with a writable workspace.
json::Value thread_params(const SessionSpec& spec) {
  json::Value p = json::Value::object();
  p["cwd"] = text::lossy_utf8(spec.cwd.string());
  if (!spec.mode) {
    p["approvalPolicy"] = "on-request";
    p["sandbox"] = "workspace-write";
  } else if (*spec.mode == "read-only") {
    p["approvalPolicy"] = "untrusted";
    p["sandbox"] = "read-only";
  } else {
    p["approvalPolicy"] = *spec.mode;
    p["sandbox"] = "workspace-write";
  }
  return p;
}

// Here the effort travels as a config override, unlike in "thread/settings/update", where it is a
// plain `effort` member.
void with_selection(json::Value& p, const Selection& s) {
  if (s.model) p["model"] = *s.model;
  if (s.effort) {
    json::Value c = json::Value::object();
    c["model_reasoning_effort"] = *s.effort;
    p["config"] = std::move(c);
  }
}

struct ThreadSelection {
  std::string thread_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;  // a null effort counts as none
};

// Reads the answers of start, resume and fork alike. Only the thread id is required; model and
// effort are looked for at the top level first and then inside `thread`.
Result<ThreadSelection> thread_selection(std::string_view method, const json::Value& result) {
  auto id = read::str_at(result, "/thread/id");
  if (!id) return Error("codex `" + std::string(method) + "` response missing thread.id");
  ThreadSelection s{*id, {}, {}};
  // Not null at this point, since the id was just found beneath it.
  const auto* thread = read::member(result, "thread");
  s.model = read::str(result, "model");
  if (!s.model) s.model = read::str(*thread, "model");
  // Once the top-level member is found its reading stands, even when it yields no string. The
  // thread's own value is consulted only when that member is not found, so it cannot replace an
  // effort reported as none.
  if (read::member(result, "reasoningEffort")) s.effort = read::str(result, "reasoningEffort");
  else if (read::member(*thread, "reasoningEffort")) s.effort = read::str(*thread, "reasoningEffort");
  return s;
}

// Makes the answered thread the chat's own. Id and selection change under one lock, so no other
// holder of it sees the new id with the old selection; an answer without an id changes nothing.
Result<std::string> adopt_thread(Shared& sh, std::string_view method, const json::Value& result) {
  auto sel = thread_selection(method, result);
  if (!sel.ok()) return std::move(sel).error();
  std::lock_guard l(sh.m);
  sh.thread_id = sel.value().thread_id;
  report_selection(sh, sel.value().model, sel.value().effort, {});
  return sel.value().thread_id;
}

// What of a stored model and effort a resumed or forked chat keeps: what Codex still offers.
Selection continued_selection(Shared& sh, const SessionSpec& spec) {
  // Held to the end, because `cat` refers into the shared state.
  std::lock_guard l(sh.m);
  const auto& cat = sh.catalog;
  // An empty catalog cannot show what is offered, so the stored values are kept unchecked.
  if (cat.empty()) return {spec.model, spec.effort};
  std::vector<std::string> dropped;
  Selection out;
  if (spec.model) {
    const auto* m = cat.find(*spec.model);
    if (m && m->listed) out.model = spec.model;
    else dropped.push_back("model `" + *spec.model + "`");
  }
  // An effort is only meaningful for a model, so it is checked against the kept model, else the
  // configured one, else the catalog's default. If the stored model is gone, the effort is "high"
  // and the configured model offers only "low" and "medium", both are dropped and one notice names
  // them together.
  std::optional<std::string> reference = out.model ? out.model : cat.config_model;
  if (!reference)
    for (const auto& m : cat.models)
      if (m.is_default) {
        reference = m.id;
        break;
      }
  if (spec.effort) {
    const auto* m = reference ? cat.find(*reference) : nullptr;
    if (m && std::find(m->efforts.begin(), m->efforts.end(), *spec.effort) != m->efforts.end())
      out.effort = spec.effort;
    else dropped.push_back("effort `" + *spec.effort + "`");
  }
  if (!dropped.empty()) {
    std::string items;
    for (std::size_t i = 0; i < dropped.size(); ++i) items += (i ? " and " : "") + dropped[i];
    sh.emit(ev::Notice{"warn", "Codex no longer offers this chat's " + items + "; Codex chooses instead."});
  }
  return out;
}

// Refuses only an effort that the catalog shows is not offered. With no effort, no model to check
// against, or a model that is unknown or unlisted, it returns nothing and leaves the decision to
// Codex. Where continued_selection drops a value and goes on, a new chat fails here. The catalog
// is shared state, so the caller holds its lock.
std::optional<Error> check_start_effort(const models::Catalog& cat, const std::optional<std::string>& model,
                                        const std::optional<std::string>& effort) {
  std::optional<std::string> m = model ? model : cat.config_model;
  if (!m)
    for (const auto& e : cat.models)
      if (e.is_default) {
        m = e.id;
        break;
      }
  if (!m || !effort) return std::nullopt;
  const auto* entry = cat.find(*m);
  if (!entry || !entry->listed) return std::nullopt;
  if (std::find(entry->efforts.begin(), entry->efforts.end(), *effort) != entry->efforts.end()) return std::nullopt;
  return Error(ErrorKind::invalid_params, "codex: effort `" + *effort + "` is not offered for model `" + *m +
                                              "` (offered: " + requests::offered_efforts(entry->efforts) + ")");
}

// Sets a resumed thread back to the chat's selection; a failure becomes a notice.
rt::awaitable<void> apply_selection(std::shared_ptr<CodexHandle> h, Selection wanted) {
  auto sh = h->shared;
  json::Value params = json::Value::object();
  {
    std::lock_guard l(sh->m);
    // Needs adopt_thread to have run, as that is what sets the thread id.
    params["threadId"] = *sh->thread_id;
    const bool same_model = !wanted.model || wanted.model == sh->model;
    // Compares with what the state holds since adoption. A wanted value that is empty counts as
    // already met, so a chat without a stored selection sends no request.
    if (same_model && (!wanted.effort || wanted.effort == sh->effort)) co_return;
    if (same_model) {
      // The check above has returned if no effort was wanted, so one is present here.
      params["effort"] = *wanted.effort;
    } else {
      // A change of model also sends an effort: the wanted one or, failing that, the default the
      // catalog has for the new model.
      params["model"] = *wanted.model;
      if (wanted.effort) params["effort"] = *wanted.effort;
      else if (auto e = sh->catalog.default_effort_for(*wanted.model)) params["effort"] = *e;
    }
  }
  // The state lock was released with the block above, before anything is awaited. The turn lock
  // keeps this update from mixing with a prompt, set_model or set_effort, which take it too.
  auto turn = co_await h->turn_lock->lock();
  auto answer = co_await send_request(sh, "thread/settings/update", std::move(params));
  turn.unlock();
  if (!answer.ok())
    sh->sink.notice("warn", "Codex did not restore this chat's model/effort: " + answer.error().to_string());
}

// The error text is the only sign used to tell a thread without history from other failures. If
// Codex worded it differently, fork and resume would fail instead of starting a fresh thread.
bool no_rollout(const Error& e) { return e.to_string().find("no rollout found") != std::string::npos; }

// A child booted for `spec` with its catalog read: the first steps of start, resume and fork.
rt::awaitable<Result<std::shared_ptr<CodexHandle>>> booted(Options opts, SessionSpec spec) {
  // The catalog is read before the handle is returned, because check_start_effort and
  // continued_selection judge stored values by it.
  auto h = co_await boot(opts, boot_spec(spec));
  if (!h.ok()) co_return std::move(h).error();
  co_await populate_catalog(h.value()->shared, spec.cwd);
  co_return h;
}

// `thread/start` for `spec` asking for `sel`.
rt::awaitable<Result<json::Value>> start_thread(SharedPtr sh, SessionSpec spec, Selection sel) {
  json::Value params = thread_params(spec);
  with_selection(params, sel);
  auto answer = co_await send_request(sh, "thread/start", std::move(params));
  co_return answer;
}

// What a chat reads once its thread is adopted; resumed and forked chats read their goal too.
rt::awaitable<void> report_adopted(SharedPtr sh, bool goal) {
  co_await report_rate_limits(sh);
  co_await report_thread_usage(sh);
  if (goal) co_await report_goal(sh);
}

}  // namespace

rt::awaitable<Result<HandlePtr>> CodexAdapter::start(SessionSpec spec) {
  auto h = co_await booted(opts_, spec);
  if (!h.ok()) co_return std::move(h).error();
  auto sh = h.value()->shared;
  {
    // Checked before "thread/start" is sent, so a refused effort leaves no thread behind.
    std::lock_guard l(sh->m);
    if (auto refused = check_start_effort(sh->catalog, spec.model, spec.effort)) co_return std::move(*refused);
  }
  auto answer = co_await start_thread(sh, spec, {spec.model, spec.effort});
  if (!answer.ok()) co_return std::move(answer).error().context("codex `thread/start` failed");
  auto adopted = adopt_thread(*sh, "thread/start", answer.value());
  if (!adopted.ok()) co_return std::move(adopted).error();
  co_await report_adopted(sh, false);
  co_return HandlePtr(h.value());
}

rt::awaitable<Result<HandlePtr>> CodexAdapter::fork(SessionSpec spec, std::string parent) {
  auto h = co_await booted(opts_, spec);
  if (!h.ok()) co_return std::move(h).error();
  auto sh = h.value()->shared;
  Selection sel = continued_selection(*sh, spec);
  json::Value params = thread_params(spec);
  // The selection goes out with the fork itself, so no later settings update is needed, unlike in
  // resume.
  with_selection(params, sel);
  params["threadId"] = parent;
  params["excludeTurns"] = true;
  std::string method = "thread/fork";
  auto answer = co_await send_request(sh, method, std::move(params));
  if (!answer.ok()) {
    // Only a parent without history falls back to an empty thread; other errors end the fork.
    if (!no_rollout(answer.error()))
      co_return std::move(answer).error().context("codex `thread/fork` of thread " + parent + " failed");
    log::debug(kTarget, "codex: thread/fork of " + parent + " found no rollout; the fork starts empty");
    // The method changes along with the answer, since adopt_thread names it in its error.
    method = "thread/start";
    answer = co_await start_thread(sh, spec, sel);
    if (!answer.ok())
      co_return std::move(answer).error().context("codex `thread/start` (fork of a thread with no history) failed");
  }
  auto adopted = adopt_thread(*sh, method, answer.value());
  if (!adopted.ok()) co_return std::move(adopted).error();
  // A fork answered with the parent's id would leave two chats driving one thread, so no handle is
  // returned for it.
  if (adopted.value() == parent)
    co_return Error("codex `thread/fork` of " + parent + " answered with the parent's own thread id");
  co_await report_adopted(sh, true);
  co_return HandlePtr(h.value());
}

rt::awaitable<Result<HandlePtr>> CodexAdapter::resume(SessionSpec spec, std::string thread) {
  auto h = co_await booted(opts_, spec);
  if (!h.ok()) co_return std::move(h).error();
  auto sh = h.value()->shared;
  Selection sel = continued_selection(*sh, spec);
  // The selection is not part of these parameters. A thread that does resume is first adopted with
  // the settings it reports and then brought to the selection by apply_selection.
  json::Value params = thread_params(spec);
  params["threadId"] = thread;
  params["excludeTurns"] = true;
  {
    std::lock_guard l(sh->m);
    // Set before the request goes out, so that it already holds when the answer comes. The
    // fallback below replaces the whole tracker, because a fresh thread resumes nothing.
    sh->cost.resumed = true;
  }
  auto answer = co_await send_request(sh, "thread/resume", std::move(params));
  if (!answer.ok()) {
    if (!no_rollout(answer.error()))
      co_return std::move(answer).error().context("codex `thread/resume` of thread " + thread + " failed");
    {
      std::lock_guard l(sh->m);
      sh->cost = map::CostTracker();
    }
    log::warn(kTarget, "codex: thread/resume of " + thread + " found no rollout; starting a fresh thread instead");
    // The selection is sent with the start here, which is why this branch does not call
    // apply_selection.
    auto started = co_await start_thread(sh, spec, sel);
    if (!started.ok())
      co_return std::move(started).error().context(
          "codex `thread/start` (after `thread/resume` found no history) failed");
    // Sent only after the new thread was answered, so a failed start does not claim that one
    // exists.
    sh->sink.notice("warn", "Codex had no stored history for this session's thread (" + thread +
                                ") \u2014 it never ran a turn, or its rollout under ~/.codex/sessions was removed "
                                "\u2014 so a new thread was started. Earlier turns shown here are not in the "
                                "model's context.");
    auto adopted = adopt_thread(*sh, "thread/start", started.value());
    if (!adopted.ok()) co_return std::move(adopted).error();
  } else {
    auto adopted = adopt_thread(*sh, "thread/resume", answer.value());
    if (!adopted.ok()) co_return std::move(adopted).error();
    // A different id is only logged; the adopted one is what the chat uses from here on.
    if (adopted.value() != thread)
      log::warn(kTarget, "codex: thread/resume of " + thread + " came back as thread " + adopted.value());
    // Runs after adoption, which supplies both the thread id and the settings to compare with.
    co_await apply_selection(h.value(), sel);
  }
  co_await report_adopted(sh, true);
  co_return HandlePtr(h.value());
}

}  // namespace qz::adapters::agents::codex::adapter
