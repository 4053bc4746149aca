// The chats service's state and the look-ups every other part of it uses.

#include "daemon/engine/chats/chats.hpp"

#include "adapters/family.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/resume.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

Chats::Chats(rt::Executor ex, fs::path data_dir, std::shared_ptr<core::db::Db> db,
             std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports,
             std::shared_ptr<SessionTable> table, std::shared_ptr<Approvals> approvals,
             std::shared_ptr<Workspaces> workspaces, std::shared_ptr<Worktrees> worktrees,
             file_references::FileSearch file_search, Clock wall_clock_ms)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      subs_(std::move(subs)),
      ports_([&] {
        Ports given = ports;
        if (!given.setups) given.setups = worktrees->setup_waits();
        return given;
      }()),
      table_(std::move(table)),
      approvals_(std::move(approvals)),
      workspaces_(std::move(workspaces)),
      worktrees_(std::move(worktrees)),
      runtimes_(std::make_shared<runtimes::Runtimes>(ex_)),
      file_search_(std::move(file_search)),
      wall_clock_ms_(std::move(wall_clock_ms)) {}

void Chats::observe(std::weak_ptr<ChatObserver> observer) { observers_.push_back(std::move(observer)); }

std::uint64_t Chats::now_ms() const { return wall_clock_ms_ ? wall_clock_ms_() : core::now_ms(); }

fs::path Chats::session_dir(std::string_view id) const { return engine::session_dir(data_dir_, id); }

Result<LiveAdapter> Chats::require_live(const SessionPtr& session, std::string_view id) {
  return engine::require_live(*db_, data_dir_, session, id);
}

Result<std::optional<std::string>> Chats::resume_id(const SessionMeta& meta) {
  return engine::resume_id(*db_, data_dir_, meta);
}

std::optional<SessionMeta> Chats::get_session(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return std::nullopt;
  return s->meta_copy();
}

SessionPtr Chats::get_daemon_session(std::string_view id) {
  return table_->find(id);
}

Result<SessionPtr> Chats::require_session(std::string_view id) {
  if (SessionPtr s = get_daemon_session(id)) return s;
  return not_found("unknown session " + std::string(id));
}

Result<protocol::session::Capabilities> Chats::capabilities(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return not_found("unknown session " + std::string(id));
  if (auto live = s->live_copy()) return live->adapter->capabilities(*live->handle);
  protocol::session::Capabilities caps;
  caps.fork = adapters::family::of(s->meta_copy().harness).forks_when_stopped();
  return caps;
}

}  // namespace qz::engine
