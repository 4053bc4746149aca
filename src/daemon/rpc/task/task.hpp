#pragma once
// The `task.` methods: background tasks listed (the runner's text, sent as it is), read, created, started,
// retried and cancelled, each the one operation of the daemon's task runner. Without a runner the methods
// answer as unknown ones.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/tasks.hpp"

namespace qz::rpc::task {

namespace pp = protocol::params;
using RunnerPtr = std::shared_ptr<tasks::TaskRunner>;

// {tasks: [...]}, as the runner wrote it.
rt::awaitable<Outcome> list(RunnerPtr runner, NoParams);
// The others are plain functions, not coroutines: the runner's own operation is the awaitable, and the
// binder keeps the runner until it is done.
// {task: {..., events: [...]}}
rt::awaitable<Result<json::Value>> get(RunnerPtr runner, pp::TaskGetParams p);
rt::awaitable<Result<json::Value>> create(RunnerPtr runner, pp::TaskCreateParams p);
rt::awaitable<Result<json::Value>> start(RunnerPtr runner, pp::TaskStartParams p);
rt::awaitable<Result<json::Value>> retry(RunnerPtr runner, pp::TaskRetryParams p);
rt::awaitable<Result<json::Value>> cancel(RunnerPtr runner, pp::TaskCancelParams p);

}  // namespace qz::rpc::task
