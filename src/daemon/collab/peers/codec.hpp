#pragma once
// The link's codec: a call to a linked machine made with a record for its parameters and its answer read
// into the record the method answers, so the callers above the link hold records only.

#include <memory>
#include <string>

#include "daemon/collab/peers/connections.hpp"
#include "protocol/collab_answers.hpp"
#include "support/json/json.hpp"

namespace qz::collab::peers {

// An answer that does not read fails as "{method}: unreadable answer: {why}", with no call error.
template <class Answer, class Params>
rt::awaitable<Result<Answer, PeerError>> call_as(std::shared_ptr<Connections> connections, std::string machine,
                                                 std::string method, Params params) {
  auto calling = connections->call(std::move(machine), method, json::to_tree(params));
  PeerResult answer = co_await std::move(calling);
  if (!answer.ok()) co_return answer.error();
  auto read = json::from_tree<Answer>(answer.value());
  if (!read.ok())
    co_return PeerError{method + ": " + protocol::collab::unreadable_answer(read.error().message()), std::nullopt};
  co_return std::move(read).value();
}

}  // namespace qz::collab::peers
