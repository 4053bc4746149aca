#pragma once
// Calls that the collaboration methods make to linked machines: one forwarded call with its failure turned
// into a CollabError, the `via` a forwarded call presents, and the listings' fan-out to every linked machine
// at once, each call bounded by 5 s, whose failures become reasons instead of errors.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/peers/codec.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab.hpp"
#include "protocol/refs.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

inline constexpr std::string_view kNoChaining = "a forwarded call can't be forwarded again (links never chain)";

// The reference a call forwarded for `caller` presents; a caller that is itself a forwarded call is refused.
Result<protocol::events::PeerRef, CollabError> via_of(const Collab& collab, const access::Principal& caller);

// A failed call to a linked machine: the other daemon's error as it answered it (Carried); any other
// failure, an answer that does not read among them, as Internal with its text and causes.
CollabError linked_failure(const peers::PeerError& failure);

// `method` on `machine` with the record `params`: its answer read as `Answer`, or linked_failure().
template <class Answer, class Params>
rt::awaitable<Result<Answer, CollabError>> call_linked(std::shared_ptr<Collab> collab, std::string machine,
                                                       std::string method, Params params) {
  auto calling =
      peers::call_as<Answer>(collab->peers().connections(), std::move(machine), std::move(method), std::move(params));
  auto answer = co_await std::move(calling);
  if (!answer.ok()) co_return linked_failure(answer.error());
  co_return std::move(answer).value();
}

// One linked machine's part of a listing: its answer, or why there is none.
template <class Answer>
struct LinkedAnswer {
  std::string machine;
  std::string machine_name;
  std::variant<Answer, std::string> answer;  // the answer, or the reason
};

namespace detail {

// Runs every ask at once, each within answering_bound(), and waits for them all: for each, why it has no
// answer ("didn't answer in time", or the failure it ended with), or none when it finished.
rt::awaitable<std::vector<std::optional<std::string>>> all_within_bound(std::vector<rt::awaitable<void>> asks);

// Why a linked machine's part is missing: the reader's complaint, or the call's failure text.
std::string reason_of(const peers::PeerError& failure);

template <class Answer, class Params>
rt::awaitable<void> ask_into(std::shared_ptr<peers::Connections> connections, std::string machine, std::string method,
                             Params params, std::shared_ptr<std::variant<Answer, std::string>> into) {
  auto calling =
      peers::call_as<Answer>(std::move(connections), std::move(machine), std::move(method), std::move(params));
  auto answer = co_await std::move(calling);
  if (answer.ok()) *into = std::move(answer).value();
  else *into = reason_of(answer.error());
}

}  // namespace detail

// Asks every machine of `links` at once, each within answering_bound(); answers in the links' order.
// Failures read "didn't answer in time", "unreadable answer: …" or the call's failure text.
template <class Answer, class Params>
rt::awaitable<std::vector<LinkedAnswer<Answer>>> ask_links(std::shared_ptr<Collab> collab,
                                                           std::vector<protocol::collab::CollabLink> links,
                                                           std::string method, Params params) {
  std::vector<LinkedAnswer<Answer>> out;
  if (links.empty()) co_return out;
  auto connections = collab->peers().connections();
  std::vector<std::shared_ptr<std::variant<Answer, std::string>>> found;
  std::vector<rt::awaitable<void>> asks;
  for (const auto& link : links) {
    found.push_back(std::make_shared<std::variant<Answer, std::string>>(std::string()));
    asks.push_back(detail::ask_into<Answer>(connections, link.machine, method, params, found.back()));
  }
  auto asking = detail::all_within_bound(std::move(asks));
  auto missing = co_await std::move(asking);
  for (std::size_t i = 0; i < links.size(); ++i) {
    LinkedAnswer<Answer> one{links[i].machine, links[i].machine_name, std::string()};
    if (missing[i]) one.answer = std::move(*missing[i]);
    else one.answer = std::move(*found[i]);
    out.push_back(std::move(one));
  }
  co_return out;
}

}  // namespace qz::collab
