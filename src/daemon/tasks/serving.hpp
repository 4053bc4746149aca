#pragma once
// Which task runner serves the task requests of an engine: the serve start-up hands it over once, before
// clients are served; the method table's handlers look it up. Any thread may call these.

#include <memory>

#include "support/error.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::tasks {

class TaskRunner;

void serve_tasks(const engine::Engine& engine, std::shared_ptr<TaskRunner> runner);
// None while the engine has no runner (a build or test without background tasks).
std::shared_ptr<TaskRunner> runner_for(const engine::Engine& engine);

// Start-up of the background tasks of `qz serve`, once the engine's loops run and before the socket is
// bound: the runner over the engine's chats (tasks.lock taken), its boot pass, and its hand-over to the
// method table. Blocks.
Result<std::shared_ptr<TaskRunner>> open_tasks(const std::shared_ptr<engine::Engine>& engine);

}  // namespace qz::tasks
