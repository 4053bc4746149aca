#pragma once
// The `task.` methods: background tasks listed, read, created, started, retried and cancelled, each the one
// operation of the daemon's task runner. Without a runner the methods answer as unknown ones.

#include <memory>
#include <string>
#include <vector>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/tasks.hpp"

namespace qz::tasks {
struct TaskView;
struct TaskDetail;
}  // namespace qz::tasks

namespace qz::rpc::task {

namespace pp = protocol::params;
using RunnerPtr = std::shared_ptr<tasks::TaskRunner>;

// {tasks: [...]}, oldest first, written as text straight away: a long list costs no tree.
std::string list_text(const std::vector<tasks::TaskView>& tasks);
// {task: {...}}, and for a read its history under task.events: [{at_ms, kind, detail}].
json::Value task_answer(const tasks::TaskView& task);
json::Value task_answer(const tasks::TaskDetail& task);

rt::awaitable<Outcome> list(RunnerPtr runner, NoParams);
rt::awaitable<Outcome> get(RunnerPtr runner, pp::TaskGetParams p);
rt::awaitable<Outcome> create(RunnerPtr runner, pp::TaskCreateParams p);
rt::awaitable<Outcome> start(RunnerPtr runner, pp::TaskStartParams p);
rt::awaitable<Outcome> retry(RunnerPtr runner, pp::TaskRetryParams p);
rt::awaitable<Outcome> cancel(RunnerPtr runner, pp::TaskCancelParams p);

}  // namespace qz::rpc::task
