#pragma once
// The link's codec: a call to a linked machine made with a record for its parameters and its answer read
// into the record the method answers, so the callers above the link hold records only. Answers are read by
// the record reader, except the few below that older daemons answer in looser forms, which read their own
// way here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/collab/peers/connections.hpp"
#include "protocol/collab_answers.hpp"
#include "support/json/json.hpp"

namespace qz::collab::peers {

// The parameters of a method that reads none: an empty object.
struct NoParams {};
QZ_JSON_RECORD(NoParams, ())

// An answer that is not read: any answer is success.
struct Unread {};

// The tool contract a daemon serves, from its `collab.status`: 1 unless `contract` is a non-negative
// integer (capped at the largest 32-bit one); daemons before contracts answer without it.
struct PeerContract {
  std::uint32_t number = 1;
};

// The rows of a `collab.agents` answer: its `agents` alone, each row by the record reader.
struct AgentRows {
  std::vector<protocol::collab::CollabAgent> agents;
};

// `answer` read as `Answer`; the reader's complaint when it does not read.
template <class Answer>
Result<Answer> decode(const json::Value& answer) {
  return json::from_tree<Answer>(answer);
}
template <>
Result<Unread> decode<Unread>(const json::Value& answer);
template <>
Result<PeerContract> decode<PeerContract>(const json::Value& answer);
template <>
Result<AgentRows> decode<AgentRows>(const json::Value& answer);

// An answer that does not read fails as unreadable (the call itself answered).
template <class Answer, class Params>
rt::awaitable<Result<Answer, PeerError>> call_as(std::shared_ptr<Connections> connections, std::string machine,
                                                 std::string method, Params params) {
  auto calling = connections->call(std::move(machine), method, json::to_tree(params));
  PeerResult answer = co_await std::move(calling);
  if (!answer.ok()) co_return answer.error();
  auto read = decode<Answer>(answer.value());
  if (!read.ok()) co_return PeerError{std::move(method), std::nullopt, read.error().message()};
  co_return std::move(read).value();
}

}  // namespace qz::collab::peers
