#include "daemon/rpc/collab/dispatch.hpp"

#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> cancel(::qz::collab::PartsPtr e, protocol::params::CollabCancelParams p) {
  auto cancelling = qz::collab::dispatch::cancel(e, std::move(p));
  auto answered = co_await std::move(cancelling);
  co_return to_outcome(std::move(answered));
}

rt::awaitable<Outcome> dispatch(::qz::collab::PartsPtr e, protocol::params::CollabDispatchParams p) {
  auto dispatching = qz::collab::dispatch::dispatch(e, std::move(p));
  auto answered = co_await std::move(dispatching);
  co_return to_outcome(std::move(answered));
}

}  // namespace qz::rpc::collab
