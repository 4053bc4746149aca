#pragma once
// What the engine needs of parts of the daemon that live beside it: harness adapters, push notifications,
// collaboration delivery, worktree setups, the boot summary and item presentation. Each has a default that
// does only what is true without that part: no adapter is available, nothing is pushed, no setup is waiting;
// the boot summary and item presentation are the daemon's own. The serve start-up (and tests) override them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/checkouts/work.hpp"
#include "daemon/engine/chat_references.hpp"
#include "protocol/agents.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

// A lease on a shared harness runtime; the runtime may stop once its last lease is gone.
struct RuntimeLease {
  virtual ~RuntimeLease() = default;
};

struct AdapterGrant {
  std::shared_ptr<adapters::Adapter> adapter;
  std::shared_ptr<RuntimeLease> lease;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class Services {
 public:
  virtual ~Services() = default;

  // The adapter that drives `harness` with these credentials. Default: refused, no adapter is built in.
  virtual rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness harness, EnvPairs env);

  // A finished or failed turn, or an approval, that the user's devices may be told about. Default: nothing
  // to tell (no push devices without the push service).
  virtual void push_on_event(const std::string& session_id, const protocol::events::EventPayload& payload,
                             std::uint64_t seq, std::uint64_t at_ms);

  // A turn ended: queued collaboration messages may go to the chat now. Default: none can be queued.
  virtual void delivery_kick(const std::string& session_id);

  // Waits for the chat's running worktree setup; a failed setup is an error text. Default: no setup runs.
  virtual rt::awaitable<Result<void>> wait_setup(std::string session_id);

  // Extends the chat's boot summary to `checkpoint`; runs on the blocking pool.
  virtual void refresh_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                    const std::string& session_id, const core::eventlog::LogCheckpoint& checkpoint);

  // A harness reported new limit windows for the account a chat runs under (`account` none: its default
  // account). Default: nothing to keep, no account-usage reader exists without harness management.
  virtual void note_account_limits(const std::string& agent_id, const std::optional<std::string>& account,
                                   const protocol::events::UsageInfo& usage);

  // The copies of items and file-write diffs that clients receive (live, replayed and in snapshots).
  virtual void present_item(protocol::items::ItemPayload& item);
  virtual void present_diff(protocol::items::UnifiedDiff& diff, std::string_view path);

  // ---- turns and the session table

  // The collaboration state chat references read and grant. Default: collaboration is not available.
  virtual turns::ChatReferenceAccess& chat_access();
  // The user prompted or steered the chat: a paused message reception resumes. Default: reception is never
  // paused without collaboration delivery.
  virtual void resume_reception(const std::string& session_id);
  // The user interrupted the chat: its reception of collaboration messages pauses until the next prompt or
  // steer. Default: nothing is delivered without collaboration delivery, so there is nothing to pause.
  virtual void pause_reception(const std::string& session_id);
  // A chat of this agent was made: its model catalog is refreshed in the background. Default: there is no
  // catalog without harness management.
  virtual void refresh_models(const std::string& agent_id);
  // How clients present an agent. Default: the built-in agent table.
  virtual protocol::agents::AgentInfo agent_info(std::string_view agent_id);
  // The chat's persistent terminals end (archive, delete). Default: there are none.
  virtual rt::awaitable<void> end_chat_terminals(std::string session_id);
  // The chat's worktree setup status is dropped. Default: no setup is kept.
  virtual void forget_setup(const std::string& session_id);
  // Removes the worktrees the chat made; `save` first saves uncommitted changes, otherwise a worktree that
  // holds some is kept. Default: worktrees are not managed here, so any the chat made are left in place.
  virtual rt::awaitable<void> teardown_owned_worktrees(protocol::session::SessionMeta meta,
                                                       std::optional<checkouts::SessionWork> work, bool save);
  // The chat left for good (archived, or deleted when `deleted`): its queued collaboration messages fail and
  // its collaboration state, read grants and dispatch entry go. Default: there are none.
  virtual rt::awaitable<void> collab_chat_gone(std::string session_id, bool deleted);
  // Daemon exit, after every chat's harness stopped: the shared runtimes stop, then the peers close.
  // Default: neither exists.
  virtual rt::awaitable<void> stop_runtimes();
  virtual rt::awaitable<void> close_peers();

 private:
  turns::CollabUnavailable no_collab_;
};

}  // namespace qz::engine
