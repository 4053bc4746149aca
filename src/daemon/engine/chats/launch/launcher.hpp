#pragma once
// The launcher: every way a chat gets a running harness. Making a chat, forking one, bringing a stored chat
// live again (once under concurrent callers) and restarting it, each as a list of named steps with its undo
// list (steps.hpp); what they share: the launch description, the adapter (the chat's own, or a lease on a
// shared runtime), the install of a new chat into the table, and the records of its process and of the
// harness's own session id.
//
// Locks: creation and forking hold the worktree gate shared throughout; a bring-up holds the chat's live
// hold (base/daemon_session.hpp); the runtime lock lets one creation of a shared runtime run at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "core/db/processes.hpp"
#include "core/db/sessions.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "daemon/engine/chats/launch/params.hpp"
#include "daemon/engine/chats/launch/runtimes.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  // `ports` complete, `setups` included.
  Launcher(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::SessionStore> db,
           std::shared_ptr<core::db::ProcessStore> processes, std::shared_ptr<subs::SubsRegistry> subs,
           const Ports& ports, std::shared_ptr<ChatTable> table, std::shared_ptr<EventHub> hub,
           std::shared_ptr<Approvals> approvals, std::shared_ptr<Workspaces> workspaces,
           std::shared_ptr<Worktrees> worktrees);

  // The shared harness runtimes.
  runtimes::Runtimes& runtimes() { return *runtimes_; }

  // ---- a new chat

  // Makes a chat: settles harness, folder, agent and id, starts the harness, opens the log, installs the
  // chat and starts its pump. A failure leaves no row, process row, folder or loaded chat behind.
  rt::awaitable<Result<protocol::session::SessionMeta>> create_session(CreateSessionParams params);
  // A chat a client asked for on `agent` (a native family, or an ACP agent by its id; none: the default
  // agent; InvalidParams for one the registry does not know): made as create_session makes it, then its
  // agent's model catalog, in its folder, is refreshed in the background.
  rt::awaitable<Result<protocol::session::SessionMeta>> create_requested(CreateSessionParams params,
                                                                         std::optional<std::string> agent);
  // A new live chat with the source's conversation: the harness forks its own from the source's stored
  // harness session id, and the fork gets a copy of the source's transcript, taken under its event lock.
  // Refused while the source runs or waits for the user. Answers the fork's record.
  rt::awaitable<Result<protocol::session::SessionMeta>> fork_session(std::string source_id);
  // Writes the chat's row and puts it in the table with its live harness; starts its pump. Blocks
  // (database writes): call it where blocking is allowed.
  Result<void> install_session(protocol::session::SessionMeta meta, std::shared_ptr<core::eventlog::EventLog> log,
                               LiveAdapter live, checkouts::SessionWork work,
                               std::optional<std::string> last_agent_message);
  // Unwinds the harness of a chat whose making failed once it started: shut down, stopped, its process row
  // removed. Failures are logged.
  rt::awaitable<void> discard_unborn(std::string session_id, LiveAdapter live);

  // ---- a stored chat

  // The chat's live adapter, resuming its harness from its harness session id when it has none: exactly
  // once under concurrent callers, installed, its process recorded, stale approvals expired, its pump
  // running. A caller that stops waiting leaves the bring-up to finish on its own task.
  rt::awaitable<Result<LiveAdapter>> ensure_live(std::string session_id, SessionPtr session);
  // Brings the chat's harness up when it is down and logs that start once (however many restarts shared
  // it); answers the chat's record.
  rt::awaitable<Result<protocol::session::SessionMeta>> restart(std::string session_id);

  // ---- what the launches share

  // Both log their failures only. Block (database writes). The second answers the id it stored: none when
  // the harness reports none or the write failed.
  void record_process(const std::string& session_id, const adapters::Handle& handle);
  std::optional<std::string> persist_harness_session_id(const std::string& session_id, const adapters::Adapter& adapter,
                                                        const adapters::Handle& handle);
  // The description a harness is started with: the record's model and effort, the ACP command, the account
  // environment, the checkpoint store and, while collaboration is on, the chat's collaboration server with a
  // freshly minted token (which revokes the chat's earlier ones). Never fails.
  adapters::SessionSpec session_spec(const std::string& session_id, const std::filesystem::path& cwd,
                                     const protocol::session::SessionMeta& meta);
  // The chat's adapter: its own, or for a family whose chats share one, a lease on the shared runtime of its
  // environment and collaboration setting (made when missing or dead).
  rt::awaitable<Result<AdapterGrant>> adapter_for(EnvPairs env, protocol::ids::Harness harness);
  // The harness of the shared runtime whose credential is `secret`, or NotFound "unknown runtime credential".
  Result<protocol::ids::Harness> runtime_harness(std::string_view secret);

  // The launches in progress, each its state and its steps (create.cpp, fork.cpp, live.cpp).
  struct Creating;
  struct Forking;
  struct Resuming;

 private:
  // Takes back a chat whose harness started (create.cpp).
  static rt::awaitable<void> unmake(std::shared_ptr<Launcher> launcher, std::string id, std::filesystem::path dir,
                                    LiveAdapter live);
  // ensure_live's own task, under the live hold throughout.
  rt::awaitable<Result<LiveAdapter>> bring_live(std::string session_id, SessionPtr session);
  // Starts the chat's event pump, a task of the chat's own. The live adapter moves into the pump: the reaper
  // counts the handle's holders.
  void start_pump(const std::string& session_id, const SessionPtr& session, LiveAdapter live);

  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<core::db::SessionStore> db_;
  const std::shared_ptr<core::db::ProcessStore> processes_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  const Ports ports_;
  const std::shared_ptr<ChatTable> table_;
  const std::shared_ptr<EventHub> hub_;
  const std::shared_ptr<Approvals> approvals_;
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<Worktrees> worktrees_;
  const std::shared_ptr<runtimes::Runtimes> runtimes_;
  // Lets one creation of a shared runtime run at a time.
  rt::Mutex runtime_lock_;
};

}  // namespace qz::engine
