// Put-away chats (hidden, or in a workspace hidden after the chat was made): the release of such a chat's
// worktrees, after it or its workspace was hidden and once at start-up.

#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

using protocol::session::SessionMeta;

rt::awaitable<void> Worktrees::release_put_away_worktrees(std::string session_id) {
  auto self = shared_from_this();
  SessionPtr session = table_->find(session_id);
  if (!session) co_return;
  if (!workspaces_->put_away(session->meta_copy())) co_return;

  auto ending = terminals_->end_chat_terminals(session_id);
  co_await std::move(ending);
  auto stopping = stop_idle(session_id, session);
  co_await std::move(stopping);

  auto gate = co_await gate_.write();
  auto live_guard = co_await session->hold_live();
  if (session->live_copy()) {
    log::info(targets::kWorktrees, "archived chat still at work; its worktree is kept for now",
              {log::kv("session", session_id)});
    co_return;
  }
  // Archived or deleted while this release waited: that already dealt with the worktrees, and a worktree it
  // kept for its uncommitted changes must stay as it is.
  if (table_->find(session_id) != session) co_return;
  SessionMeta meta = session->meta_copy();
  if (!workspaces_->put_away(meta)) co_return;
  std::optional<checkouts::SessionWork> work = session->work_copy();
  auto teardown = [self, meta, work] { self->teardown_owned_worktrees(meta, work, true); };
  auto tearing = rt::spawn_blocking(std::move(teardown));
  co_await std::move(tearing);
}

void Worktrees::start_put_away_sweep() {
  std::weak_ptr<Worktrees> weak = shared_from_this();
  const auto index = workspaces_->index();
  std::vector<std::string> ids;
  {
    for (const auto& [id, s] : table_->entries()) {
      if (s->read_meta([&](const SessionMeta& m) { return put_away_in(m, index); })) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  put_away_tasks_.spawn(ex_, [weak, ids]() -> rt::awaitable<void> {
    for (const auto& id : ids) {
      auto self = weak.lock();
      if (!self) co_return;
      auto releasing = self->release_put_away_worktrees(id);
      co_await std::move(releasing);
    }
  });
}

void Worktrees::release_put_away_project(std::string key) {
  std::vector<std::string> ids;
  {
    for (const auto& [id, s] : table_->entries()) {
      if (s->read_meta([&](const SessionMeta& m) { return workspace_key(m.host_id, m.workspace_path) == key; }))
        ids.push_back(id);
    }
  }
  for (auto& id : ids) release_put_away_chat(std::move(id));
}

void Worktrees::release_put_away_chat(std::string session_id) {
  auto self = shared_from_this();
  put_away_tasks_.spawn(ex_, [self, session_id] { return self->release_put_away_worktrees(session_id); });
}

}  // namespace qz::engine
