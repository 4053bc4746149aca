#pragma once
// What the engine needs of parts of the daemon that live beside it: harness adapters, push notifications,
// collaboration delivery, worktree setups, harness accounts, the boot summary and item presentation. Each has
// a default that does only what is true without that part: no adapter family is built in, nothing is pushed,
// no setup is waiting, collaboration is off, every harness runs on its own sign-in; the boot summary and item
// presentation are the daemon's own. The serve start-up (and tests) override them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/harness_runtime.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/base/accounts.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "daemon/engine/base/chat_references.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "protocol/agents.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {
class Collab;
}

namespace qz::engine {

class Engine;

// The worktree setups chats wait for before their first prompt, as the engine's worktrees keep them.
class SetupWaits {
 public:
  virtual ~SetupWaits() = default;
  // Waits for the chat's running setup; a failed setup is an error text.
  virtual rt::awaitable<Result<void>> wait(std::string session_id) = 0;
  // The chat's setup status is dropped.
  virtual void forget(const std::string& session_id) = 0;
};

class Services {
 public:
  virtual ~Services() = default;

  // The adapter families this daemon can run. Default: none, so a bare engine never starts a harness and
  // every family answers "the {family} adapter is not in this build"; `qz serve` gives the built-in ones.
  virtual std::shared_ptr<const adapters::harness::Families> harness_families();
  // A chat's own (unshared) adapter for `harness`, which takes the chat's environment from its launch
  // description. Default: made from harness_families(), without a lease.
  virtual rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness harness, EnvPairs env);
  // The adapter object of a shared runtime: for OpenCode it starts the server with `env` added and, when
  // given, the collaboration plugin. Default: made from harness_families().
  virtual rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> build_runtime(
      protocol::ids::Harness harness, EnvPairs env, std::optional<adapters::RuntimeCollab> collab);

  // ---- collaboration

  // Whether chats get the collaboration tools. Default: off (collaboration is not in this build).
  virtual bool collab_enabled();
  // A new token for the chat that revokes its earlier ones; none when no token can be made. Asked only while
  // collaboration is on.
  virtual std::optional<std::string> mint_chat_token(const std::string& session_id);
  // The chat whose launch minted a token never came to exist: its token stops being accepted. Default:
  // none was minted.
  virtual void revoke_chat_token(const std::string& session_id);
  // The links' token lookup the connection layer admits linked machines by; the engine keeps it for its
  // life. Default: an empty one (no machine is linked).
  virtual std::shared_ptr<LinkTokens> link_tokens();
  // The collaboration state, for the collaboration RPC methods. Default: none (collaboration is not in this
  // build).
  virtual std::shared_ptr<collab::Collab> collab();

  // ---- harness accounts (harness management)

  // The (name, value) pairs that make agent `agent_id`'s process run on `account` (none: its default). Never
  // fails. Default: none, so the harness runs on the sign-in it holds itself.
  virtual EnvPairs account_env(std::string_view agent_id, const std::optional<std::string>& account);
  // The account id `requested` names for harness `harness_id`; none when the harness runs on one account and
  // "login" was asked; an invalid_params error carrying the refusal text otherwise. Default: only the
  // harness's own sign-in ("login") exists.
  virtual Result<std::optional<std::string>> resolve_account(std::string_view harness_id, std::string_view requested);
  // The display name of an account of the listing, or none.
  virtual std::optional<std::string> account_name(std::string_view harness_id, std::string_view account_id);
  virtual Result<std::vector<AccountEntry>> accounts_list(std::string_view harness_id);
  // The sign-in method of the credential the daemon holds for the harness, or none. Default: none held.
  virtual std::optional<std::string> held_method(std::string_view harness_id);
  // The stored accounts of the harness. Default: none stored.
  virtual Result<std::vector<StoredAccount>> read_accounts(std::string_view harness_id);
  // One account's usage; ends within its own time limit. Default: unavailable.
  virtual rt::awaitable<Result<AccountUsage>> account_usage(std::string harness_id, std::string account_id);

  // A finished or failed turn, or an approval, that the user's devices may be told about. Default: nothing
  // to tell (no push devices without the push service).
  virtual void push_on_event(const std::string& session_id, const protocol::events::EventPayload& payload,
                             std::uint64_t seq, std::uint64_t at_ms);

  // A turn ended: queued collaboration messages may go to the chat now. Default: none can be queued.
  virtual void delivery_kick(const std::string& session_id);

  // Waits for the chat's running worktree setup; a failed setup is an error text. Default: the setup the
  // engine's worktrees run for the chat, none before the engine gave its setups.
  virtual rt::awaitable<Result<void>> wait_setup(std::string session_id);
  // The engine gives its worktree setups once, when it is made.
  void use_setups(std::shared_ptr<SetupWaits> setups) { setups_ = std::move(setups); }
  // The engine gives itself once, when it is made; held weakly (the engine holds the services).
  void use_engine(std::weak_ptr<Engine> engine) { engine_ = std::move(engine); }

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
  // The user stopped the chat (or a collaboration cancel did): its reception of collaboration messages
  // pauses until the next prompt or steer, and the messages queued for it fail. Default: nothing is
  // delivered without collaboration delivery, so there is nothing to pause.
  virtual void pause_reception(const std::string& session_id);
  // A chat of this agent was made: its model catalog is refreshed in the background. Default: there is no
  // catalog without harness management.
  virtual void refresh_models(const std::string& agent_id);
  // How clients present an agent. Default: the built-in agent table.
  virtual protocol::agents::AgentInfo agent_info(std::string_view agent_id);
  // The chat's persistent terminals end (archive, delete). Default: there are none.
  virtual rt::awaitable<void> end_chat_terminals(std::string session_id);
  // The chat's worktree setup status is dropped. Default: from the engine's worktrees.
  virtual void forget_setup(const std::string& session_id);
  // The chat left for good (archived, or deleted when `deleted`): its queued collaboration messages fail and
  // its collaboration state, read grants and dispatch entry go. Default: there are none.
  virtual rt::awaitable<void> collab_chat_gone(std::string session_id, bool deleted);
  // Starts a new chat for the user acting from `caller` (the chat named in `request.session_id`), as
  // collaboration's dispatch does: its answer object ({"handle", "status", …}) or its refusal as the error
  // pair collaboration RPC answers. Default: refused; dispatch is not in this build without collaboration.
  using DispatchAnswer = std::variant<json::Value, wire::RpcError>;
  virtual rt::awaitable<DispatchAnswer> dispatch_chat(protocol::session::SessionMeta caller,
                                                      protocol::params::CollabDispatchParams request);
  // Daemon exit, after every chat's harness stopped: the shared runtimes stop, then the peers close.
  // Default: neither exists.
  virtual rt::awaitable<void> stop_runtimes();
  virtual rt::awaitable<void> close_peers();

 private:
  turns::CollabUnavailable no_collab_;
  std::shared_ptr<SetupWaits> setups_;
  std::weak_ptr<Engine> engine_;

 protected:
  // The engine these services serve; none before it gave itself or once it is gone.
  std::shared_ptr<Engine> engine() const { return engine_.lock(); }
};

}  // namespace qz::engine
