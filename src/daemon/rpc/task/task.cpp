#include "daemon/rpc/task/task.hpp"

#include "daemon/tasks/runner.hpp"

namespace qz::rpc::task {

rt::awaitable<Outcome> list(RunnerPtr runner, NoParams) {
  auto listing = runner->list();
  auto out = co_await std::move(listing);
  if (!out.ok()) co_return engine_failure(out.error());
  co_return Outcome::text(std::move(*out));
}

rt::awaitable<Result<json::Value>> get(RunnerPtr runner, pp::TaskGetParams p) {
  return runner->get(std::move(p.task_id));
}

rt::awaitable<Result<json::Value>> create(RunnerPtr runner, pp::TaskCreateParams p) {
  return runner->create_task(std::move(p));
}

rt::awaitable<Result<json::Value>> start(RunnerPtr runner, pp::TaskStartParams p) {
  return runner->start(std::move(p.task_id));
}

rt::awaitable<Result<json::Value>> retry(RunnerPtr runner, pp::TaskRetryParams p) {
  return runner->retry(std::move(p.task_id));
}

rt::awaitable<Result<json::Value>> cancel(RunnerPtr runner, pp::TaskCancelParams p) {
  return runner->cancel(std::move(p.task_id));
}

}  // namespace qz::rpc::task
