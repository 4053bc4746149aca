#pragma once
// The chats service: the loaded chats and everything that happens to one, over its parts: the chat table
// (look-ups, the session list, archive, delete, start-up's load), the launcher (making, forking, bringing
// live, restarting, the shared harness runtimes), the event hub (every event of a chat, the pump, attach),
// the turns (prompts, steering, interrupts, rewinds); and here the idle reaper and what a client's request
// asks of a chat in one operation (its settings, the file picker).
//
// Locks: a chat's own locks and their order are in base/daemon_session.hpp; the session table, the approvals
// and the prompt marks each own a mutex held for one short step; the launcher's and the hub's own are in
// their headers.
//
// The parts above the chats (limits) and beside them (the ports' observers) learn of a chat's events through
// the observers registered here; the parts below (workspaces, approvals, worktrees) are called directly, and
// the parts beside them through the engine's ports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/adapter.hpp"
#include "core/db/processes.hpp"
#include "core/db/sessions.hpp"
#include "core/db/usage.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "daemon/engine/chats/prompt_marks.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/chats/launch/params.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/chats/turns/turns.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/file_references/search.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/events.hpp"
#include "protocol/issues.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// The stores the chats work on: their rows, their usage, their harness processes.
struct ChatStores {
  std::shared_ptr<core::db::SessionStore> sessions;
  std::shared_ptr<core::db::UsageStore> usage;
  std::shared_ptr<core::db::ProcessStore> processes;
};

class Chats : public std::enable_shared_from_this<Chats> {
 public:
  // The wall clock (ms since the epoch) the usage samples and the idle reaper read.
  using Clock = std::function<std::uint64_t()>;

  // The chats with their parts joined.
  static std::shared_ptr<Chats> make(rt::Executor ex, std::filesystem::path data_dir, const ChatStores& stores,
                                     std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports,
                                     std::shared_ptr<SessionTable> sessions, std::shared_ptr<Approvals> approvals,
                                     std::shared_ptr<Workspaces> workspaces, std::shared_ptr<Worktrees> worktrees,
                                     file_references::FileSearch file_search, Clock wall_clock_ms);
  Chats(rt::Executor ex, std::filesystem::path data_dir, const ChatStores& stores,
        std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports, std::shared_ptr<SessionTable> table,
        std::shared_ptr<Approvals> approvals, std::shared_ptr<Workspaces> workspaces,
        std::shared_ptr<Worktrees> worktrees, file_references::FileSearch file_search, Clock wall_clock_ms);

  // The chat table; when each chat was last prompted (collaboration delivery reads these).
  ChatTable& table() { return *table_; }
  PromptMarks& prompt_marks() { return *prompt_marks_; }
  EventHub& hub() { return *hub_; }
  // Making, forking, bringing live and restarting chats, and the shared harness runtimes.
  Launcher& launcher() { return *launcher_; }
  // The user's prompts, steering, interrupts and rewinds, and collaboration delivery's prompt.
  Turns& turns() { return *turns_; }

  // ---- what a client's request asks, each in one operation (settings.cpp, requests.cpp)

  // Only a running harness is asked; none is started for them. NotFound for a chat that is not loaded.
  rt::awaitable<Result<void>> set_model(std::string session_id, std::string model);
  rt::awaitable<Result<void>> set_effort(std::string session_id, std::string effort);
  // An objective (trimmed; InvalidParams "a goal needs an objective" when blank), or none to clear the goal:
  // the harness is brought live, the user's "/goal …" line logged, then the adapter is asked. An adapter
  // without goals leaves the line in the transcript.
  rt::awaitable<Result<void>> set_goal(std::string session_id, std::optional<std::string> objective);
  // The quick file picker's search in a chat's workspace (NotFound for a chat that is not loaded) or in a
  // folder ("~" expanded; InvalidParams "workspace_path is not a directory: {folder}"); a failed search is
  // InvalidParams with its whole text.
  rt::awaitable<Result<file_references::FileSearchResult>> search_files(std::string query,
                                                                        std::optional<std::string> session_id,
                                                                        std::optional<std::string> workspace_path);

  // ---- idle harnesses (reaper.cpp)

  // Reads QZ_IDLE_REAP_SECS once and, unless it is 0, spawns the idle reaper, which runs until stop_reaper.
  void start_reaper();
  // One pass of the reaper: stops the harness of every live chat that nothing has used for `idle_ms`, then
  // gives back its worktrees when it is put away.
  rt::awaitable<void> reap_idle(std::uint64_t idle_ms);
  rt::awaitable<void> stop_reaper();

  // Daemon exit, once the background loops stopped: every live harness stops, then the shared runtimes,
  // then the peers, then the chats' own tasks.
  rt::awaitable<void> shutdown();

  const rt::Executor& executor() const { return ex_; }

 private:
  friend struct EngineLocksForTests;

  std::uint64_t now_ms() const;
  SessionPtr get_daemon_session(std::string_view id) { return table_->get_daemon_session(id); }

  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  // The ports, each given (the engine completed them); `setups` from the worktrees when none was given.
  const Ports ports_;
  const std::shared_ptr<SessionTable> sessions_;
  const std::shared_ptr<ChatTable> table_;
  const std::shared_ptr<PromptMarks> prompt_marks_;
  const std::shared_ptr<EventHub> hub_;
  const std::shared_ptr<Launcher> launcher_;
  const std::shared_ptr<Turns> turns_;
  const std::shared_ptr<Approvals> approvals_;
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<Worktrees> worktrees_;
  // The file picker's lists, shared with the engine's handle.
  const file_references::FileSearch file_search_;
  const Clock wall_clock_ms_;
  // The idle reaper; it holds the service weakly.
  rt::TaskGroup reaper_tasks_;
};

}  // namespace qz::engine
