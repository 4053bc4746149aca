#pragma once
// A collaboration operation's answer as the method table takes it: the value, or its CollabError turned
// into (code, message) by the one conversion.

#include <utility>

#include "daemon/collab/error.hpp"
#include "daemon/collab/outcome.hpp"
#include "daemon/rpc/context.hpp"

namespace qz::rpc::collab {

using CollabAnswer = qz::collab::Outcome<json::Value>;

inline Outcome to_outcome(CollabAnswer answer) {
  if (answer.ok()) return Outcome(std::move(answer).value());
  return Outcome(qz::collab::to_rpc(std::move(answer).error()));
}

}  // namespace qz::rpc::collab
