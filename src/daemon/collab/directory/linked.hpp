#pragma once
// Calls that the collaboration methods make to linked machines: one forwarded call with its failure turned
// into a CollabError, the `via` a forwarded call presents, and the listings' fan-out to every linked machine
// at once, each call bounded by 5 s, whose failures become reasons instead of errors.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/peers/codec.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab.hpp"
#include "protocol/refs.hpp"
#include "support/json/json.hpp"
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
struct LinkedAnswer {
  std::string machine;
  std::string machine_name;
  std::variant<json::Value, std::string> answer;  // the value, or the reason
};

// Asks every machine of `links` at once, each within answering_bound(); answers in the links' order.
// Failures read "didn't answer in time" or the call's failure text.
rt::awaitable<std::vector<LinkedAnswer>> ask_links(std::shared_ptr<Collab> collab,
                                                   std::vector<protocol::collab::CollabLink> links, std::string method,
                                                   json::Value params);

}  // namespace qz::collab
