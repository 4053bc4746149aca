/*
 * Answers the long poll and the acknowledgement of collaboration messages by handing both to the
 * delivery code and turning its result into an RPC outcome.
 */
#include "daemon/rpc/collab/wait.hpp"

#include "daemon/collab/delivery/wait/wait.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/rpc/collab/answer.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> wait(std::shared_ptr<::qz::collab::Collab> state, protocol::params::CollabWaitParams params) {
  // A null state gives a null delivery, so both ways of being switched off end in the same
  // "disabled" answer.
  auto delivery = state ? state->delivery() : nullptr;
  if (!state || !delivery) co_return Outcome(to_rpc(qz::collab::CollabError::disabled()));
  auto waiting = qz::collab::delivery::wait::wait(std::move(state), std::move(delivery), std::move(params));
  auto answer = co_await std::move(waiting);
  co_return to_outcome(std::move(answer));
}

rt::awaitable<Outcome> ack(::qz::collab::PartsPtr parts, protocol::params::CollabAckParams params) {
  auto state = parts->collab;
  // The acknowledgement writes the database: off the request threads.
  auto recording = rt::spawn_blocking([state, parts, params = std::move(params)] {
    // The closure owns state and parts, which keeps these references valid throughout the job.
    return qz::collab::delivery::wait::ack(*state, *parts, params.token, params.cursor);
  });
  auto refused = co_await std::move(recording);
  // A value here is an error; none means success, answered with an empty object.
  if (refused) co_return Outcome(to_rpc(*refused));
  co_return Outcome(json::Value::object());
}

}  // namespace qz::rpc::collab
