// Bringing a stored chat live again.

#include <fmt/format.h>

#include "core/paths.hpp"
#include "daemon/engine/engine.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

// GCC 12 reports a false mismatch between the coroutine frame's allocation and its deallocation here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qz::engine {

namespace ev = protocol::events;
using protocol::session::SessionMeta;

rt::awaitable<Result<LiveAdapter>> Engine::ensure_live(std::string session_id, SessionPtr session) {
  if (auto live = session->live_copy()) co_return *live;
  auto self = shared_from_this();
  auto bringing_up = co_await session->live_lock.lock();
  if (auto live = session->live_copy()) co_return *live;

  SessionMeta meta = session->meta_copy();
  auto read_id = [self, meta] { return self->resume_id(meta); };
  auto reading = rt::spawn_blocking(std::move(read_id));
  auto rid = co_await std::move(reading);
  if (!rid.ok()) co_return adapter_err(rid.error());
  const std::string hname(protocol::ids::debug_name(meta.harness));
  if (!*rid)
    co_return Error(ErrorKind::unsupported,
                    fmt::format("cannot resume {} session {}: no harness session id was persisted for it (its adapter "
                                "never reported one, or the session predates recording it), so there is nothing to "
                                "resume against \u2014 create a new session instead",
                                hname, session_id));
  const std::string harness_id = **rid;
  if (meta.branch)
    co_return internal("resuming session " + session_id + " on branch `" + *meta.branch +
                       "`: worktrees are not available on this gateway");
  const std::string cwd = expand_tilde(meta.workspace_path);

  adapters::SessionSpec spec = session_spec(session_id, cwd, meta);
  auto granting = services_->adapter_for(meta.harness, spec.env);
  auto grant = co_await std::move(granting);
  if (!grant.ok()) co_return internal(hname + " adapter construction failed: " + grant.error().to_string());
  auto resuming = grant->adapter->resume(spec, harness_id);
  auto resumed = co_await std::move(resuming);
  if (!resumed.ok()) co_return adapter_err(resumed.error());
  LiveAdapter live{grant->adapter, std::make_shared<adapters::Handle>(std::move(*resumed)), cwd, std::nullopt,
                   grant->lease};

  bool installed = false;
  {
    std::lock_guard g(sessions_mutex);
    auto it = sessions.find(session_id);
    if (it != sessions.end() && it->second == session) {
      std::lock_guard l(session->live_mutex);
      session->live = live;
      installed = true;
    }
  }
  if (!installed) {
    auto shut = live.adapter->shutdown(live.handle);
    auto shut_r = co_await std::move(shut);
    (void)shut_r;
    auto stop = live.stop_own();
    auto stop_r = co_await std::move(stop);
    (void)stop_r;
    co_return not_found("session " + session_id + " was archived or deleted while it was being resumed");
  }
  session->last_event_ms.store(core::now_ms());

  auto record = [self, session_id, live, harness_id] {
    self->record_process(session_id, *live.handle);
    auto now = live.adapter->harness_session_id(*live.handle);
    if (now && *now != harness_id) self->persist_harness_session_id(session_id, *live.adapter, *live.handle);
  };
  auto recording = rt::spawn_blocking(std::move(record));
  co_await std::move(recording);

  // Approvals a harness of the previous daemon run raised can never be answered now.
  std::vector<std::string> stale;
  {
    std::lock_guard g(approvals_mutex);
    std::lock_guard o(orphaned_mutex);
    for (const auto& [id, req] : approvals)
      if (req.session == session_id && orphaned_approvals.contains(id)) stale.push_back(id);
  }
  for (auto& id : stale) {
    {
      std::lock_guard o(orphaned_mutex);
      orphaned_approvals.erase(id);
    }
    ev::EventPayload resolved = ev::ApprovalResolved{id, "expired (raised by a process that died with a previous daemon)"};
    auto op = on_event_inner(session_id, session, std::move(resolved), std::nullopt, false);
    co_await std::move(op);
  }

  rt::spawn(ex_, pump(session_id, session, live));
  co_return live;
}

}  // namespace qz::engine
