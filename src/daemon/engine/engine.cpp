#include "daemon/engine/engine.hpp"

#include <cstdlib>

#include "adapters/family.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

Engine::Engine(rt::Executor ex, fs::path dir, std::shared_ptr<core::db::Db> database, std::shared_ptr<Services> svc)
    : data_dir(std::move(dir)),
      db(std::move(database)),
      subs(std::make_shared<subs::SubsRegistry>(ex, subs::SubsRegistry::initial_version(std::chrono::system_clock::now()))),
      peers(svc ? svc->link_tokens() : std::make_shared<LinkTokens>()),
      runtimes(std::make_shared<runtimes::Runtimes>(ex)),
      ex_(std::move(ex)),
      services_(svc ? std::move(svc) : std::make_shared<Services>()),
      approvals_(std::make_shared<Approvals>(ex_, data_dir, db, subs, table_)),
      workspaces_(std::make_shared<Workspaces>(db, subs, data_dir / "worktrees")),
      worktrees_(std::make_shared<Worktrees>(ex_, data_dir, db, table_, workspaces_, services_)) {}

Result<std::shared_ptr<Engine>> Engine::create(rt::Executor ex, fs::path data_dir, std::shared_ptr<core::db::Db> db,
                                               std::shared_ptr<Services> services) {
  if (auto made = sys::create_private_dirs(data_dir / "worktrees"); !made.ok())
    return std::move(made).context("creating worktrees root " + (data_dir / "worktrees").string()).error();
  auto engine = std::make_shared<Engine>(std::move(ex), std::move(data_dir), std::move(db), std::move(services));
  engine->services_->use_setups(engine->worktrees_->setup_waits());
  engine->services_->use_engine(engine);
  // A hidden workspace's chats count as put away: their worktrees go back in the background.
  std::weak_ptr<Worktrees> worktrees = engine->worktrees_;
  engine->workspaces_->on_hidden([worktrees](const std::string& key) {
    if (auto w = worktrees.lock()) w->release_put_away_project(key);
  });
  // A missing row, a failed read or an unknown word all mean the default, silently.
  engine->power = std::make_shared<power::Power>(engine->db, power::stored_mode(*engine->db));
  return engine;
}

std::optional<SessionMeta> Engine::get_session(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return std::nullopt;
  return s->meta_copy();
}

SessionPtr Engine::get_daemon_session(std::string_view id) {
  return table_->find(id);
}

Result<SessionPtr> Engine::require_session(std::string_view id) {
  if (SessionPtr s = get_daemon_session(id)) return s;
  return not_found("unknown session " + std::string(id));
}

Result<protocol::session::Capabilities> Engine::capabilities(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return not_found("unknown session " + std::string(id));
  if (auto live = s->live_copy()) return live->adapter->capabilities(*live->handle);
  protocol::session::Capabilities caps;
  caps.fork = adapters::family::of(s->meta_copy().harness).forks_when_stopped();
  return caps;
}

}  // namespace qz::engine
