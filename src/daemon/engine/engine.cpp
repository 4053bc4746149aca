#include "daemon/engine/engine.hpp"

#include <cstdlib>

#include "adapters/family.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/user.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

Engine::Engine(rt::Executor ex, fs::path dir, std::shared_ptr<core::db::Db> database, std::shared_ptr<Services> svc)
    : data_dir(std::move(dir)),
      db(std::move(database)),
      subs(std::make_shared<subs::SubsRegistry>(ex, subs::SubsRegistry::initial_version(std::chrono::system_clock::now()))),
      peers(svc ? svc->link_tokens() : std::make_shared<LinkTokens>()),
      worktrees_root(data_dir / "worktrees"),
      worktree_store(std::make_shared<::qz::worktrees::WorktreeStore>(worktrees_root, db)),
      runtimes(std::make_shared<runtimes::Runtimes>(ex)),
      ex_(std::move(ex)),
      services_(svc ? std::move(svc) : std::make_shared<Services>()) {}

Result<std::shared_ptr<Engine>> Engine::create(rt::Executor ex, fs::path data_dir, std::shared_ptr<core::db::Db> db,
                                               std::shared_ptr<Services> services) {
  if (auto made = sys::create_private_dirs(data_dir / "worktrees"); !made.ok())
    return std::move(made).context("creating worktrees root " + (data_dir / "worktrees").string()).error();
  auto engine = std::make_shared<Engine>(std::move(ex), std::move(data_dir), std::move(db), std::move(services));
  engine->services_->use_worktrees(engine->worktree_store);
  engine->services_->use_engine(engine);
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
  return table_.find(id);
}

Result<SessionPtr> Engine::require_session(std::string_view id) {
  if (SessionPtr s = get_daemon_session(id)) return s;
  return not_found("unknown session " + std::string(id));
}

Result<LiveAdapter> Engine::require_live(const SessionPtr& session, std::string_view id) {
  if (auto live = session->live_copy()) return *live;
  SessionMeta meta = session->meta_copy();
  std::string reason;
  auto rid = resume_id(meta);
  if (!rid.ok())
    reason = "its resumability could not be determined";
  else if (*rid)
    reason = "send a message to resume it";
  else
    reason = "it cannot be resumed \u2014 no harness session id was persisted; create a new session";
  return no_live_process("session " + std::string(id) + " has no live process (" + reason + ")");
}

Result<void> Engine::require_shell() const {
  if (pty::DISABLED.load())
    return invalid_params("the setup command in .quillory/worktree.toml is turned off on this gateway (--no-terminal)");
  return ok();
}

Result<protocol::session::Capabilities> Engine::capabilities(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return not_found("unknown session " + std::string(id));
  if (auto live = s->live_copy()) return live->adapter->capabilities(*live->handle);
  protocol::session::Capabilities caps;
  caps.fork = adapters::family::of(s->meta_copy().harness).forks_when_stopped();
  return caps;
}

std::string expand_tilde(std::string_view path) { return sys::expand_tilde(path); }

bool is_default_title(const SessionMeta& meta) {
  fs::path p(meta.workspace_path);
  std::string last;
  if (p.has_filename() && p.filename() != ".." && p.filename() != ".") last = text::lossy_utf8(p.filename().native());
  return meta.title.empty() || meta.title == last || (meta.branch && meta.title == *meta.branch);
}

bool has_default_title(const DaemonSession& session) {
  return session.read_meta([](const SessionMeta& m) { return is_default_title(m); });
}

Result<std::uint16_t> Engine::reserve_port_block(const std::filesystem::path& worktree, std::uint32_t n,
                                                 const sessions::BusyPorts& busy) {
  return sessions::reserve_port_block(*db, port_block_mutex_, worktree, n, busy);
}

}  // namespace qz::engine
