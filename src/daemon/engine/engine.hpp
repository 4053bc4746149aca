#pragma once
// engine/: the chats and the services every chat is served by, behind one façade.
//
// The engine: the one object of `qz serve` that holds the services every chat is served by, and the parts
// they share. Every RPC handler, background loop and event pump reaches them through it.
//
// The services, each over its own state and locks, in the order they depend on one another (a lower one
// never calls a higher one; where it must tell one, the higher one registered an observer with it when the
// engine was made):
//   workspaces   the folders chats run in (workspaces/)
//   approvals    the approvals the harnesses wait on (approvals/)
//   worktrees    the git worktrees made for chats, put-away releases, task setups (worktrees/)
//   chats        the loaded chats: creation, turns, the hub and pump, attach, the list (chats/)
//   limits       usage-limit waits, automatic continues, account failover (limits/)
//   reviews      draft comments, review sends, reviewer chats (reviews/)
//   keep-awake   the idle-sleep inhibitor by the chats at work (power/)
// A chat's own state and its locks are in base/daemon_session.hpp. What the engine needs of the parts beside
// it comes through its ports (neighbours/).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "adapters/adapter.hpp"
#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/limits/limits.hpp"
#include "daemon/engine/power/keep_awake.hpp"
#include "daemon/engine/reviews/reviews.hpp"
#include "daemon/engine/stores.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/file_references/search.hpp"
#include "daemon/listening_ports/ports.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::pty::persistent {
class Manager;
}

namespace qz::engine {

using KeepAwakeMode = protocol::gateway::KeepAwakeMode;

class Engine {
 public:
  // What tests change of the engine's behaviour; the defaults are the daemon's.
  struct Options {
    // The wall clock (ms since the epoch) the limit rules, the usage samples and the idle reaper read;
    // none: the system's.
    std::function<std::uint64_t()> wall_clock_ms;
    // How the automatic "continue" after a usage limit is sent; none: as the chats' prompt.
    std::function<rt::awaitable<Result<void>>(std::string, adapters::ContentBlocks)> limit_prompt;
  };

  // Builds the engine over the stores of an opened database. Fails only when the worktrees root cannot be
  // made. Blocks (database reads): call it where blocking is allowed.
  static Result<std::shared_ptr<Engine>> create(rt::Executor ex, std::filesystem::path data_dir, Stores stores,
                                                Ports ports = {}, Options options = {});
  Engine(rt::Executor ex, std::filesystem::path data_dir, const Stores& stores, Ports ports, Options options);

  // ---- the services
  Workspaces& workspaces() { return *workspaces_; }
  Approvals& approvals() { return *approvals_; }
  Worktrees& worktrees() { return *worktrees_; }
  Chats& chats() { return *chats_; }
  Limits& limits() { return *limits_; }
  Reviews& reviews() { return *reviews_; }
  KeepAwake& keep_awake() { return *keep_awake_; }

  // ---- what they share
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<::qz::subs::SubsRegistry>& subs() const { return subs_; }
  // The listening-port table, for the daemon's life.
  const std::shared_ptr<::qz::ports::Ports>& ports() const { return ports_; }
  // The quick file picker's file lists, a short while per folder; one search at a time.
  const file_references::FileSearch& file_search() const { return file_search_; }
  // The links to the user's other machines (collaboration tokens presented by P2P connections).
  const std::shared_ptr<LinkTokens>& peers() const { return peers_; }
  const rt::Executor& executor() const { return ex_; }

  // ---- the ports to the parts beside it
  HarnessPort& harness() { return *neighbours_.harness; }
  AccountsPort& accounts() { return *neighbours_.accounts; }
  CollabPort& collaboration() { return *neighbours_.collab; }
  TerminalsPort& terminals() { return *neighbours_.terminals; }
  PresentationPort& presentation() { return *neighbours_.presentation; }
  // The persistent terminals (of chats, folders and the machine), for the daemon's life.
  const std::shared_ptr<::qz::pty::persistent::Manager>& persistent_terminals() const { return persistent_terminals_; }

  // ---- the daemon's life

  // Start-up, once, before any client is served: every stored chat is loaded and what creations cut short
  // by a kill left behind goes. Blocks (database, files, git).
  Result<void> load();
  // Starts the background loops: limits and failover, the idle reaper, the put-away sweep, keep-awake.
  void start();
  // Daemon exit: the persistent terminals end, the background loops stop, then every live harness and the chats' own tasks, then the
  // shared runtimes, then the peers. Loops started afterwards do not run.
  rt::awaitable<void> shutdown();

 private:
  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<::qz::subs::SubsRegistry> subs_;
  const std::shared_ptr<::qz::ports::Ports> ports_ = std::make_shared<::qz::ports::Ports>();
  const file_references::FileSearch file_search_;
  // Before the ports: a chat's terminals end through it unless a port of its own is given.
  const std::shared_ptr<::qz::pty::persistent::Manager> persistent_terminals_;
  const Ports neighbours_;
  const std::shared_ptr<LinkTokens> peers_;
  const std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<Approvals> approvals_;
  const std::shared_ptr<Worktrees> worktrees_;
  const std::shared_ptr<Chats> chats_;
  const std::shared_ptr<Limits> limits_;
  const std::shared_ptr<Reviews> reviews_;
  const std::shared_ptr<KeepAwake> keep_awake_;
};

using EnginePtr = std::shared_ptr<Engine>;

}  // namespace qz::engine
