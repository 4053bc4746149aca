/*
 * Turns calls to linked machines into results the collaboration methods can return, and waits for
 * batches of them. In a batch, the asks of ask_links() write their answers into shared slots, and
 * all_within_bound() reports only which of them didn't finish and why.
 */
#include "daemon/collab/directory/linked.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "protocol/collab_answers.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

namespace asio = boost::asio;
using access::Principal;

// Keeps a request to one hop: a caller here may be forwarded to a linked machine, but one that
// arrived forwarded is stopped.
Result<protocol::events::PeerRef, CollabError> via_of(const Collab& collab, const Principal& caller) {
  if (caller.kind == Principal::Kind::remote) return CollabError::invalid_params(std::string(kNoChaining));
  return peer_ref(collab, caller.meta);
}

// The other daemon's code and text pass through unchanged only when no context was added to the
// failure; otherwise text() is used.
CollabError linked_failure(const peers::PeerError& failure) {
  if (failure.call && failure.call->kind() == peers::CallError::Kind::Rpc && failure.context.empty())
    return CollabError::carried(failure.call->code(), failure.call->text());
  return CollabError::internal(failure.text());
}

namespace detail {

namespace {

// Why an ask has no answer: it ran out of time, or ended with an exception; none when it finished.
rt::awaitable<std::optional<std::string>> within_bound(rt::awaitable<void> ask) {
  auto bounding = rt::with_timeout(answering_bound(), std::move(ask));
  auto bounded = co_await std::move(bounding);
  if (!bounded.ok()) co_return std::string(protocol::collab::kNoAnswerInTime);
  co_return std::nullopt;
}

}  // namespace

std::string reason_of(const peers::PeerError& failure) {
  if (failure.unreadable) return protocol::collab::unreadable_answer(*failure.unreadable);
  return failure.text();
}

rt::awaitable<std::vector<std::optional<std::string>>> all_within_bound(std::vector<rt::awaitable<void>> asks) {
  std::vector<std::optional<std::string>> out;
  if (asks.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, within_bound(std::move(asks.front())), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(asks.size());
  // The decltype above doesn't evaluate its operand, so the first ask is still intact here.
  // Deferred operations don't start until the group is waited on, which launches them together.
  for (auto& ask : asks) ops.push_back(asio::co_spawn(ex, within_bound(std::move(ask)), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // `order` tells who finished first; `errors` and `missing` follow the order of `asks`, so entry
  // i belongs to ask i.
  auto [order, errors, missing] = co_await std::move(waiting);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (errors[i]) out.emplace_back(rt::describe_failure(errors[i]));
    else out.push_back(std::move(missing[i]));
  }
  co_return out;
}

}  // namespace detail

}  // namespace qz::collab
