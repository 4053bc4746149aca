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

Result<protocol::events::PeerRef, CollabError> via_of(const Collab& collab, const Principal& caller) {
  if (caller.kind == Principal::Kind::remote) return CollabError::invalid_params(std::string(kNoChaining));
  return peer_ref(collab, caller.meta);
}

CollabError linked_failure(const peers::PeerError& failure) {
  if (failure.call && failure.call->kind() == peers::CallError::Kind::Rpc && failure.context.empty())
    return CollabError::carried(failure.call->code(), failure.call->text());
  return CollabError::internal(failure.text());
}

namespace {

using Asked = std::variant<json::Value, std::string>;

rt::awaitable<Asked> ask_one(std::shared_ptr<peers::Connections> connections, std::string machine, std::string method,
                             json::Value params) {
  auto calling = connections->call(std::move(machine), std::move(method), std::move(params));
  auto bounded = co_await rt::with_timeout(answering_bound(), std::move(calling));
  if (!bounded.ok()) co_return std::string(protocol::collab::kNoAnswerInTime);
  auto& answer = *bounded;
  if (!answer.ok()) co_return answer.error().text();
  co_return std::move(answer.value());
}

}  // namespace

rt::awaitable<std::vector<LinkedAnswer>> ask_links(std::shared_ptr<Collab> collab,
                                                   std::vector<protocol::collab::CollabLink> links, std::string method,
                                                   json::Value params) {
  std::vector<LinkedAnswer> out;
  if (links.empty()) co_return out;
  auto connections = collab->peers().connections();
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, ask_one(connections, "", "", {}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(links.size());
  for (const auto& link : links)
    ops.push_back(asio::co_spawn(ex, ask_one(connections, link.machine, method, params), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors, answers] = co_await std::move(waiting);
  for (std::size_t i = 0; i < links.size(); ++i) {
    LinkedAnswer one{links[i].machine, links[i].machine_name, std::string()};
    if (errors[i]) one.answer = rt::describe_failure(errors[i]);
    else one.answer = std::move(answers[i]);
    out.push_back(std::move(one));
  }
  co_return out;
}

}  // namespace qz::collab
