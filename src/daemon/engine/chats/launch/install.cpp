// What the launches share once a harness runs: its process and harness session id recorded, a new chat
// installed into the table with its pump started, and the unwinding of a harness whose chat never came to be.

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/process.hpp"

namespace qz::engine {

using protocol::session::SessionMeta;

// runtimes_ is built from the member ex_ because the parameter ex has been moved from by then.
// This relies on ex_ being declared before runtimes_ in the class, since members are initialised
// in declaration order.
Launcher::Launcher(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::SessionStore> db,
                   std::shared_ptr<core::db::ProcessStore> processes, std::shared_ptr<subs::SubsRegistry> subs,
                   const Ports& ports, std::shared_ptr<ChatTable> table, std::shared_ptr<EventHub> hub,
                   std::shared_ptr<Approvals> approvals, std::shared_ptr<Workspaces> workspaces,
                   std::shared_ptr<Worktrees> worktrees)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      processes_(std::move(processes)),
      subs_(std::move(subs)),
      ports_(ports),
      table_(std::move(table)),
      hub_(std::move(hub)),
      approvals_(std::move(approvals)),
      workspaces_(std::move(workspaces)),
      worktrees_(std::move(worktrees)),
      runtimes_(std::make_shared<runtimes::Runtimes>(ex_)) {}

void Launcher::record_process(const std::string& session_id, const adapters::Handle& handle) {
  auto child = handle.child_process();
  // A handle without a child process gets no row, and that is not an error.
  if (!child) return;
  // The first argv entry is the program and the rest are its arguments: {"a", "b", "c"} gives "a"
  // and {"b", "c"}. An empty argv gives an empty program and no arguments.
  std::string program = child->argv.empty() ? std::string() : child->argv.front();
  std::vector<std::string> args;
  if (child->argv.size() > 1) args.assign(child->argv.begin() + 1, child->argv.end());
  // Whole seconds, rounded down (5999 ms becomes 5), taken when the row is written rather than
  // when the process began.
  auto started = static_cast<std::int64_t>(core::now_ms() / 1000);
  auto r = processes_->record_process(session_id, static_cast<std::int32_t>(child->pid),
                                      static_cast<std::int32_t>(child->pgid), sys::hash_argv(program, args), started);
  if (!r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions, "record_process failed", {log::kv("session", session_id), log::kv("error", error)});
  }
}

std::optional<std::string> Launcher::persist_harness_session_id(const std::string& session_id,
                                                                const adapters::Adapter& adapter,
                                                                const adapters::Handle& handle) {
  auto hid = adapter.harness_session_id(handle);
  if (!hid) return std::nullopt;
  if (auto r = db_->set_harness_session_id(session_id, *hid); !r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions,
              "persisting harness_session_id failed; this session will not be resumable after a daemon restart",
              {log::kv("session", session_id), log::kv("error", error)});
    // A failed write is answered like a missing id, so the caller does not tell the session that
    // an id was stored.
    return std::nullopt;
  }
  return hid;
}

Result<void> Launcher::install_session(SessionMeta meta, std::shared_ptr<core::eventlog::EventLog> log,
                                       LiveAdapter live, checkouts::SessionWork work,
                                       std::optional<std::string> last_agent_message) {
  // Copied first because meta is moved into the session below, while the id is needed to the end.
  const std::string id = meta.id;
  record_process(id, *live.handle);
  // The one failure that fails the install. It comes before the chat reaches the table, but the
  // process row may already be written; forking has discard_unborn remove it along with the
  // harness.
  if (auto r = db_->upsert_session(meta); !r.ok()) return adapter_err(r.error());
  auto stored = persist_harness_session_id(id, *live.adapter, *live.handle);
  workspaces_->seed(meta.host_id, meta.workspace_path);
  auto session = std::make_shared<DaemonSession>(ex_, std::move(meta), std::move(log), std::move(work));
  // Unknown otherwise: the row's id is read when it is first needed.
  if (stored) session->wrote_harness_id(std::move(stored));
  session->know_agent_message(std::move(last_agent_message));
  session->last_event_ms.store(core::now_ms());
  // The chat gets its live adapter before it enters the table, so whoever finds it there finds it
  // live and ensure_live returns at once instead of resuming a second harness. This is a copy, as
  // the original moves into the pump below.
  session->with_live([&](std::optional<LiveAdapter>& l) { l = live; });
  table_->sessions().put(id, session);
  subs_->bump_list_version();
  // Last, so the pump starts on a chat that is fully set up and already in the table.
  start_pump(id, session, std::move(live));
  return ok();
}

// The task holds the hub and the session itself, not the launcher. The lambda is mutable so that
// it can move the adapter on into the pump, which means it can run only once.
void Launcher::start_pump(const std::string& session_id, const SessionPtr& session, LiveAdapter live) {
  session->tasks.spawn(ex_, [hub = hub_, session_id, session, live = std::move(live)]() mutable {
    return hub->pump(session_id, session, std::move(live));
  });
}

// The arguments are taken by value because the coroutine suspends several times and must not
// depend on the caller's variables. A failed shutdown or stop is logged and the next step still
// runs, so one error does not cut the unwinding short.
rt::awaitable<void> Launcher::discard_unborn(std::string session_id, LiveAdapter live) {
  auto shut = live.adapter->shutdown(live.handle);
  auto shut_r = co_await std::move(shut);
  if (!shut_r.ok()) {
    auto msg = "adapter shutdown after a failed create: " + shut_r.error().to_string();
    log::warn(targets::kSessions, msg, {log::kv("session", session_id)});
  }
  auto stop = live.stop_own();
  auto stop_r = co_await std::move(stop);
  if (!stop_r.ok()) {
    auto msg = "adapter stop after a failed create: " + stop_r.error().to_string();
    log::warn(targets::kSessions, msg, {log::kv("session", session_id)});
  }
  // The process row goes last, so the harness stays on record until both the shutdown and the stop
  // have been tried. The store is captured as its own shared pointer, which keeps it alive while
  // the removal runs on the blocking pool.
  auto database = processes_;
  auto remove = [database, session_id] { remove_process_row(*database, session_id); };
  auto removed = rt::spawn_blocking(std::move(remove));
  co_await std::move(removed);
}

}  // namespace qz::engine
