#include "daemon/rpc/task/task.hpp"

#include "daemon/tasks/runner.hpp"
#include "daemon/tasks/serving.hpp"

namespace qz::rpc::task {

namespace {

Outcome answer(Result<json::Value> r) { return r.ok() ? Outcome(std::move(*r)) : engine_failure(r.error()); }

}  // namespace

rt::awaitable<Outcome> list(RequestCtx ctx, NoParams) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.list");
  auto listing = runner->list();
  auto out = co_await std::move(listing);
  if (!out.ok()) co_return engine_failure(out.error());
  co_return Outcome::text(std::move(*out));
}

rt::awaitable<Outcome> get(RequestCtx ctx, pp::TaskGetParams p) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.get");
  auto reading = runner->get(std::move(p.task_id));
  auto out = co_await std::move(reading);
  co_return answer(std::move(out));
}

rt::awaitable<Outcome> create(RequestCtx ctx, pp::TaskCreateParams p) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.create");
  auto creating = runner->create_task(std::move(p));
  auto out = co_await std::move(creating);
  co_return answer(std::move(out));
}

rt::awaitable<Outcome> start(RequestCtx ctx, pp::TaskStartParams p) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.start");
  auto starting = runner->start(std::move(p.task_id));
  auto out = co_await std::move(starting);
  co_return answer(std::move(out));
}

rt::awaitable<Outcome> retry(RequestCtx ctx, pp::TaskRetryParams p) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.retry");
  auto retrying = runner->retry(std::move(p.task_id));
  auto out = co_await std::move(retrying);
  co_return answer(std::move(out));
}

rt::awaitable<Outcome> cancel(RequestCtx ctx, pp::TaskCancelParams p) {
  auto runner = tasks::runner_for(*ctx.engine);
  if (!runner) co_return unknown_method("task.cancel");
  auto cancelling = runner->cancel(std::move(p.task_id));
  auto out = co_await std::move(cancelling);
  co_return answer(std::move(out));
}

}  // namespace qz::rpc::task
