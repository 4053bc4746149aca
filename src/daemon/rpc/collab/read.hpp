#pragma once
// `collab.read`: one chat's status as the caller sees it, with its transcript or a page of its
// conversation on request. Reading changes nothing. A chat of a linked machine is read by forwarding the
// request to that machine, which judges the caller (`via`) by its own rules.

#include "daemon/rpc/collab/answer.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

inline constexpr std::uint64_t kReadTranscriptBudget = 49152;

rt::awaitable<CollabAnswer> read(std::shared_ptr<engine::Engine> engine, protocol::params::CollabReadParams p);

rt::awaitable<Outcome> read_method(RequestCtx ctx, protocol::params::CollabReadParams p);

}  // namespace qz::rpc::collab
