#pragma once
// A collaboration operation's answer as the method table takes it: the value (a record written as JSON, or
// a json::Value as it is), or its CollabError turned into (code, message) by the one conversion.

#include <type_traits>
#include <utility>

#include "daemon/rpc/bind/context.hpp"
#include "daemon/rpc/collab/error.hpp"

namespace qz::rpc::collab {

inline Outcome refused(qz::collab::CollabError e) { return Outcome(to_rpc(std::move(e))); }

template <class T>
Outcome to_outcome(qz::Result<T, qz::collab::CollabError>&& answer) {
  if (!answer.ok()) return refused(std::move(answer).error());
  if constexpr (std::is_same_v<T, json::Value>) return Outcome(std::move(answer).value());
  else return Outcome(json::to_tree(answer.value()));
}

}  // namespace qz::rpc::collab
