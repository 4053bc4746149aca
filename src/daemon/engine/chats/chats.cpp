// The chats service's state and the look-ups every other part of it uses.

#include "daemon/engine/chats/chats.hpp"

#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace fs = std::filesystem;

namespace {

// The ports, each given (the engine completed them); `setups` from the worktrees when none was given.
Ports with_setups(const Ports& ports, Worktrees& worktrees) {
  Ports given = ports;
  if (!given.setups) given.setups = worktrees.setup_waits();
  return given;
}

// An opened chat's harness, brought up while the chats are there.
rt::awaitable<Result<LiveAdapter>> bring_up(std::weak_ptr<Launcher> weak, std::string session_id, SessionPtr session) {
  auto launcher = weak.lock();
  if (!launcher) co_return not_found("session " + session_id + " was archived or deleted while it was being resumed");
  auto op = launcher->ensure_live(std::move(session_id), std::move(session));
  auto live = co_await std::move(op);
  co_return live;
}

}  // namespace

Chats::Chats(rt::Executor ex, fs::path data_dir, const ChatStores& stores, std::shared_ptr<subs::SubsRegistry> subs,
             const Ports& ports, std::shared_ptr<SessionTable> sessions, std::shared_ptr<Approvals> approvals,
             std::shared_ptr<Workspaces> workspaces, std::shared_ptr<Worktrees> worktrees,
             file_references::FileSearch file_search, Clock wall_clock_ms)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      subs_(std::move(subs)),
      ports_(with_setups(ports, *worktrees)),
      sessions_(std::move(sessions)),
      table_(std::make_shared<ChatTable>(ex_, data_dir_, stores.sessions, stores.usage, stores.processes, subs_, ports_,
                                         sessions_, approvals, workspaces, worktrees)),
      prompt_marks_(std::make_shared<PromptMarks>()),
      hub_(std::make_shared<EventHub>(ex_, stores.sessions, stores.usage, stores.processes, subs_, ports_, table_,
                                      approvals, prompt_marks_, wall_clock_ms)),
      launcher_(std::make_shared<Launcher>(ex_, data_dir_, stores.sessions, stores.processes, subs_, ports_, table_,
                                           hub_, approvals, workspaces, worktrees)),
      turns_(std::make_shared<Turns>(ex_, ports_, table_, hub_, launcher_, workspaces, prompt_marks_)),
      approvals_(std::move(approvals)),
      workspaces_(std::move(workspaces)),
      worktrees_(std::move(worktrees)),
      file_search_(std::move(file_search)),
      wall_clock_ms_(std::move(wall_clock_ms)) {}

std::shared_ptr<Chats> Chats::make(rt::Executor ex, fs::path data_dir, const ChatStores& stores,
                                   std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports,
                                   std::shared_ptr<SessionTable> sessions, std::shared_ptr<Approvals> approvals,
                                   std::shared_ptr<Workspaces> workspaces, std::shared_ptr<Worktrees> worktrees,
                                   file_references::FileSearch file_search, Clock wall_clock_ms) {
  auto chats = std::make_shared<Chats>(std::move(ex), std::move(data_dir), stores, std::move(subs), ports,
                                       std::move(sessions), std::move(approvals), std::move(workspaces),
                                       std::move(worktrees), std::move(file_search), std::move(wall_clock_ms));
  std::weak_ptr<Launcher> weak = chats->launcher_;
  chats->hub_->bring_up_with([weak](std::string session_id, SessionPtr session) {
    return bring_up(weak, std::move(session_id), std::move(session));
  });
  return chats;
}

rt::awaitable<void> Chats::shutdown() {
  auto harnesses = table_->stop_harnesses();
  std::vector<SessionPtr> all = co_await std::move(harnesses);
  auto shared = launcher_->runtimes().stop_all();
  co_await std::move(shared);
  auto others = ports_.harness->stop_runtimes();
  co_await std::move(others);
  auto peers = ports_.collab->close_peers();
  co_await std::move(peers);
  // The chats' own tasks last: with its harness gone a chat's pump has ended meanwhile or ends now; what
  // is left (a title, a setup's wait) is cut short.
  for (auto& s : all) {
    auto stopping = s->tasks.stop();
    co_await std::move(stopping);
  }
  // The next start reads only what was logged after them.
  auto summaries = table_->summaries_written();
  co_await std::move(summaries);
}

std::uint64_t Chats::now_ms() const { return wall_clock_ms_ ? wall_clock_ms_() : core::now_ms(); }

}  // namespace qz::engine
