#include "daemon/tasks/serving.hpp"

#include <map>
#include <mutex>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/tasks/runner.hpp"

namespace qz::tasks {

namespace {

std::mutex mu;
// Weak: the runner goes with the daemon that made it, whatever this table still says.
std::map<const engine::Engine*, std::weak_ptr<TaskRunner>>& table() {
  static std::map<const engine::Engine*, std::weak_ptr<TaskRunner>> t;
  return t;
}

}  // namespace

void serve_tasks(const engine::Engine& engine, std::shared_ptr<TaskRunner> runner) {
  std::lock_guard lk(mu);
  auto& t = table();
  for (auto it = t.begin(); it != t.end();) it = it->second.expired() ? t.erase(it) : std::next(it);
  t[&engine] = runner;
}

std::shared_ptr<TaskRunner> runner_for(const engine::Engine& engine) {
  std::lock_guard lk(mu);
  auto& t = table();
  auto it = t.find(&engine);
  return it == t.end() ? nullptr : it->second.lock();
}

Result<std::shared_ptr<TaskRunner>> open_tasks(const std::shared_ptr<engine::Engine>& engine) {
  // A copy of the chats' worktree manager shares its repository locks: a task's worktree and a chat's are
  // never made in one repository at the same time. The daemon's own database connection is shared too.
  auto made = TaskRunner::create(engine->executor(), std::make_shared<EngineTaskSessions>(engine), engine->data_dir(),
                                 engine->worktrees().store()->manager(), RunnerOptions{}, engine->db());
  if (!made.ok()) return std::move(made).context("opening task engine (tasks.lock — another gateway running?)").error();
  (*made)->boot();
  serve_tasks(*engine, *made);
  return made;
}

}  // namespace qz::tasks
