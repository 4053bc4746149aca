#include "daemon/app/daemon.hpp"

#include "adapters/harness_runtime.hpp"
#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "core/db/push.hpp"
#include "daemon/account/account.hpp"
#include "daemon/app/harness_port.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/areas/areas.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/p2p/listen.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/p2p/peer_endpoint.hpp"
#include "daemon/push/devices.hpp"
#include "daemon/push/triggers.hpp"
#include "daemon/tasks/runner.hpp"

namespace qz::app {

Daemon::Daemon(rt::Executor ex_, std::filesystem::path data_dir_, std::shared_ptr<core::db::Db> db_)
    : ex(std::move(ex_)),
      data_dir(std::move(data_dir_)),
      db(std::move(db_)),
      listener(std::make_shared<p2p::Listener>()),
      push(std::make_shared<push::Devices>(std::make_shared<core::db::PushStore>(db))) {}

Daemon::~Daemon() = default;

rpc::ServicesPtr Daemon::requests() const {
  auto s = rpc::Services::over(engine);
  s.areas = areas;
  s.collab = collab_parts;
  s.tasks = tasks;
  s.account = account;
  s.p2p = listener;
  s.push = push;
  return std::make_shared<const rpc::Services>(std::move(s));
}

engine::Ports neighbours(Daemon& d) {
  engine::Ports ports;
  d.areas = std::make_shared<areas::Areas>(d.data_dir);
  d.harness = std::make_shared<HarnessPort>(d.ex, d.areas->catalogs(), adapters::harness::make_builtin_families());
  ports.harness = d.harness;
  ports.observers.push_back(
      push::make_triggers(std::make_shared<core::db::PushStore>(d.db), ports.harness, d.areas->slack()));
  ports.accounts = std::make_shared<harness::ManagedAccounts>(d.data_dir);
  // Linked machines are dialled over QUIC, from the listening endpoint once this daemon listens.
  std::weak_ptr<p2p::Listener> listener = d.listener;
  const std::filesystem::path data_dir = d.data_dir;
  auto listening = [listener]() -> std::optional<std::vector<p2p::RelayUrl>> {
    auto l = listener.lock();
    return l ? l->listening_relays() : std::nullopt;
  };
  auto peer_endpoint = std::make_shared<p2p::PeerEndpoint>(
      [listener]() -> std::shared_ptr<p2p::Endpoint> {
        auto l = listener.lock();
        return l ? l->endpoint() : nullptr;
      },
      [data_dir, listening] { return p2p::peer_identity(data_dir, listening()); });
  // Chats get the collaboration server (`qz mcp`) while the user's settings have collaboration on.
  d.collab = std::make_shared<collab::EngineHooks>(d.data_dir, std::make_shared<core::db::MessageStore>(d.db), true,
                                                   std::move(peer_endpoint));
  d.collab->collab()->set_pairing_source([data_dir, listening] { return p2p::own_pairing(data_dir, listening()); });
  collab::EngineHooks::plug(d.collab, ports);
  return ports;
}

Result<void> make_engine(Daemon& d, engine::Ports ports) {
  QZ_TRY(d.engine, engine::Engine::create(d.ex, d.data_dir, engine_stores(d.db), engine_ports(std::move(ports))));
  if (!d.collab) return ok();
  auto parts = std::make_shared<collab::Parts>();
  parts->collab = d.collab->collab();
  parts->chats = d.engine->chats().shared_from_this();
  parts->subs = d.engine->subs();
  parts->db = std::make_shared<core::db::MessageStore>(d.db);
  std::shared_ptr<engine::HarnessPort> harness = d.harness;
  if (!harness) harness = std::make_shared<engine::HarnessPort>();
  parts->agent_names = [harness](std::string_view id) { return harness->agent_info(id).display_name; };
  parts->ex = d.ex;
  d.collab_parts = parts;
  d.collab->use_parts(d.collab_parts);
  return ok();
}

Result<std::shared_ptr<tasks::TaskRunner>> open_tasks(const std::shared_ptr<engine::Engine>& engine,
                                                      std::shared_ptr<core::db::TaskStore> db) {
  // A copy of the chats' worktree manager shares its repository locks: a task's worktree and a chat's are
  // never made in one repository at the same time. The daemon's own database connection is shared too.
  auto sessions = std::make_shared<tasks::ChatTaskSessions>(engine->chats().shared_from_this(),
                                                            engine->worktrees().shared_from_this());
  auto made = tasks::TaskRunner::create(engine->executor(), std::move(sessions), engine->data_dir(),
                                        engine->worktrees().store()->manager(), tasks::RunnerOptions{}, std::move(db));
  if (!made.ok()) return std::move(made).context("opening task engine (tasks.lock — another gateway running?)").error();
  (*made)->boot();
  return made;
}

}  // namespace qz::app
