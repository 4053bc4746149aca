#pragma once
// The chat table: the loaded chats as a set. Look-ups of one chat, the session list and its long poll, the
// flags a viewer sets on a chat, archive and delete (a chat leaving the table), and start-up's load of the
// stored chats.
//
// Locks: the session table's mutex is held for one look-up, copy or change (base/session_table.hpp); the
// list's kept rows have one of their own (listed_rows.hpp), taken before any of a chat's; a chat's own
// locks are in base/daemon_session.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/processes.hpp"
#include "core/db/sessions.hpp"
#include "core/db/usage.hpp"
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/chats/table/listed_rows.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/listening_ports/live_chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// One answer of the chat list's long poll: the rows (a JSON array, kept as text in parts until a row
// changes) of the current version, or none when the version is still the one the client has.
struct SessionListing {
  std::uint64_t version = 0;
  std::shared_ptr<const text::Parts> rows;
};

class ChatTable : public std::enable_shared_from_this<ChatTable>, public ports::LiveChats {
 public:
  // `ports` complete, `setups` included.
  ChatTable(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::SessionStore> db,
            std::shared_ptr<core::db::UsageStore> usage, std::shared_ptr<core::db::ProcessStore> processes,
            std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports, std::shared_ptr<SessionTable> sessions,
            std::shared_ptr<Approvals> approvals, std::shared_ptr<Workspaces> workspaces,
            std::shared_ptr<Worktrees> worktrees);

  // The table itself, and the ids of chats being made.
  SessionTable& sessions() { return *sessions_; }

  // ---- one chat

  // A copy of the loaded chat's record, or none.
  std::optional<protocol::session::SessionMeta> get_session(std::string_view id);
  SessionPtr get_daemon_session(std::string_view id);
  // The loaded chat, or NotFound "unknown session {id}".
  Result<SessionPtr> require_session(std::string_view id);
  // A copy of the chat's live adapter, or NoLiveProcess saying whether the chat can be resumed. Reads the
  // database: call it where blocking is allowed.
  Result<LiveAdapter> require_live(const SessionPtr& session, std::string_view id);
  Result<protocol::session::Capabilities> capabilities(std::string_view id);
  // The chat's capabilities as clients see them.
  Result<protocol::session::Capabilities> presented_capabilities(std::string_view session_id);
  // The chat's stored record, loaded or not (archived included). Blocks (database).
  Result<std::optional<protocol::session::SessionMeta>> stored_session(std::string_view id);
  // The harness's own session id this chat resumes from (base/resume.hpp). Blocks (database, file reads).
  Result<std::optional<std::string>> resume_id(const protocol::session::SessionMeta& meta);
  // The same for a loaded chat, which keeps what it learns (base/resume.hpp).
  Result<std::optional<std::string>> resume_id(DaemonSession& session);
  std::filesystem::path session_dir(std::string_view id) const;

  // ---- the list

  // How many loaded chats run a turn or wait for the user.
  std::uint64_t active_turns();
  // Copies of every loaded chat's record, oldest first.
  std::vector<protocol::session::SessionMeta> list_sessions();
  // Every stored chat's record, loaded or not, read on the blocking pool.
  rt::awaitable<Result<std::vector<protocol::session::SessionMeta>>> stored_sessions();
  // The loaded chats with a live harness, for the port scan.
  std::vector<ports::LiveChat> live_chats() override;
  // The client form of a chat's record: its agent card from the harness port, its model's label, its
  // workspace's label and hidden time. The one presentation of a record, for every method that shows one;
  // `workspaces` is an index already taken, else the list is read.
  protocol::session::SessionMeta present_meta(protocol::session::SessionMeta meta,
                                              const WorkspaceList::Index* workspaces = nullptr);
  // The records of `session.list`, presented; hidden chats and chats of a hidden workspace only on request.
  std::vector<protocol::session::SessionMeta> session_rows(bool include_hidden);
  // The same rows as one JSON array in parts, kept until what a row shows changes (listed_rows.hpp).
  std::shared_ptr<const text::Parts> session_list_text(bool include_hidden);
  // The chat list's long poll: the answer at once when `since` is not the current version or `wait_ms` is
  // 0, else the wait for the version to change or `wait_ms` to run out.
  std::variant<SessionListing, rt::awaitable<SessionListing>> session_listing(std::optional<std::uint64_t> since,
                                                                              std::uint32_t wait_ms,
                                                                              bool include_hidden);

  // ---- viewer flags (each blocks on a database write: call them where blocking is allowed)

  Result<void> set_hidden(std::string_view session_id, bool hidden, std::optional<std::uint64_t> hidden_at);
  Result<void> set_pinned(std::string_view session_id, bool pinned);
  Result<void> set_last_seen(std::string_view session_id, std::uint64_t seq);
  Result<void> set_reviewed(std::string_view session_id, std::uint64_t seq);
  // The reviewed-up-to mark a finished review delivery stored in the chat's row, taken into its record.
  void note_reviewed(const SessionPtr& session, std::optional<std::uint64_t> seq);
  // set_hidden on the blocking pool; a chat just hidden gives its worktrees back in the background, which
  // the answer does not wait for.
  rt::awaitable<Result<void>> set_session_hidden(std::string session_id, bool hidden,
                                                 std::optional<std::uint64_t> hidden_at);

  // ---- leaving the table

  // Unloads the chat: its harness stops, its subscribers are told "session_gone"; row, folder and log stay.
  rt::awaitable<Result<void>> archive(std::string session_id);
  // Removes a loaded or archived chat with its row and folder.
  rt::awaitable<Result<void>> delete_session(std::string session_id);

  // ---- the daemon's life

  // When the boot summaries of chats that had none are written: before rehydrate returns, or by a task of
  // the table's once it has (the daemon's start: its first answer waits for none of them).
  enum class NewSummaries { before_return, after_return };
  // Loads every stored, unarchived chat, idle and without a harness; a chat whose log cannot be opened is
  // skipped and logged. Called once, before anything else uses the engine. Blocks (database, files).
  Result<void> rehydrate(NewSummaries new_summaries = NewSummaries::before_return);
  // Completes once the summaries rehydrate left to write are written.
  rt::awaitable<void> summaries_written();
  // Daemon exit: every loaded chat's harness stops (failures are logged). Answers the chats it stopped.
  rt::awaitable<std::vector<SessionPtr>> stop_harnesses();

 private:
  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<core::db::SessionStore> db_;
  const std::shared_ptr<core::db::UsageStore> usage_;
  const std::shared_ptr<core::db::ProcessStore> processes_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  const Ports ports_;
  const std::shared_ptr<SessionTable> sessions_;
  const std::shared_ptr<Approvals> approvals_;
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<Worktrees> worktrees_;
  ListedRows listed_;             // the list's kept rows
  rt::TaskGroup summary_writes_;  // of the summaries rehydrate left to write
};

}  // namespace qz::engine
