#pragma once
// app/: the composition root of `qz serve`: builds every service, hands each its neighbours, starts it.
//
// The composition root of `qz serve`: every service of one daemon, made here and handed its neighbours as
// the narrow parts each uses. The serve start-up (serve.hpp) makes them in this order, between its own
// steps, and they go in the reverse order when it ends; tests make the parts they need the same way.
//
//   db         qz.sqlite3, opened by the start-up; each service is handed its own stores over it
//   listener   the P2P endpoint, made unbound; it binds when P2P starts (at start-up or by an account link)
//   push       the phones and muted chats
//   areas      skills, Slack, harness detection, model catalogs, sign-ins and installs
//   collab     collaboration: its state, the links to other machines (dialled from the listener's endpoint)
//   engine     the chats and their parts, with the neighbours above as its ports and observers
//   collab's parts  what collaboration's operations work with: its state, the engine's chats, the database
//   tasks      the background task runner over the engine's chats and worktrees
//   account    the machine's account link; turning P2P on goes through the listener
//
// The services refer to one another only weakly where one of them serves another's requests (the listener
// serves the requests that ask it, the account turns it on), so none keeps another alive in a loop.

#include <filesystem>
#include <memory>

#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/rpc/bind/context.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::core::db {
class Db;
class TaskStore;
}  // namespace qz::core::db
namespace qz::collab {
class EngineHooks;
struct Parts;
}  // namespace qz::collab
namespace qz::p2p {
class Listener;
}

namespace qz::app {

struct Daemon {
  Daemon(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::Db> db);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const rt::Executor ex;
  const std::filesystem::path data_dir;
  const std::shared_ptr<core::db::Db> db;
  const std::shared_ptr<p2p::Listener> listener;
  const std::shared_ptr<push::Devices> push;
  // Beside the engine; none in a daemon built without them (neighbours() makes them).
  std::shared_ptr<areas::Areas> areas;
  std::shared_ptr<engine::HarnessPort> harness;
  std::shared_ptr<collab::EngineHooks> collab;
  std::shared_ptr<engine::Engine> engine;
  // Made by make_engine() once the engine exists; none without collaboration.
  std::shared_ptr<const collab::Parts> collab_parts;
  std::shared_ptr<tasks::TaskRunner> tasks;
  std::shared_ptr<account::Account> account;

  // What requests reach of the services made so far.
  rpc::ServicesPtr requests() const;
};

// The daemon's own services beside the engine, made into `d` over its data dir and database: the areas, the
// harness adapter families built in (every other family answers "the {family} adapter is not in this build"),
// the push triggers, the harness accounts and collaboration. Answers the engine's ports. Blocks (files).
engine::Ports neighbours(Daemon& d);

// The engine made from `ports` into `d`, and what of the services beside it needs the engine's parts given
// them: collaboration's parts. Blocks (database reads).
Result<void> make_engine(Daemon& d, engine::Ports ports);

// The task runner over the engine's chats and worktrees, on the daemon's database (tasks.lock taken), after
// its boot pass: what the last run left settled, queued tasks resumed. Blocks.
Result<std::shared_ptr<tasks::TaskRunner>> open_tasks(const std::shared_ptr<engine::Engine>& engine,
                                                      std::shared_ptr<core::db::TaskStore> db);

}  // namespace qz::app
