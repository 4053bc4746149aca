#pragma once
// The `task.` methods: background tasks listed, read, created, started, retried and cancelled, each through
// the one operation of the engine's task runner. Without a runner the methods answer as unknown ones.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/tasks.hpp"

namespace qz::rpc::task {

namespace pp = protocol::params;

// {tasks: [...]}, oldest first; whatever params hold is ignored.
rt::awaitable<Outcome> list(RequestCtx ctx, NoParams);
// {task: {..., events: [...]}}
rt::awaitable<Outcome> get(RequestCtx ctx, pp::TaskGetParams p);
rt::awaitable<Outcome> create(RequestCtx ctx, pp::TaskCreateParams p);
rt::awaitable<Outcome> start(RequestCtx ctx, pp::TaskStartParams p);
rt::awaitable<Outcome> retry(RequestCtx ctx, pp::TaskRetryParams p);
rt::awaitable<Outcome> cancel(RequestCtx ctx, pp::TaskCancelParams p);

}  // namespace qz::rpc::task
