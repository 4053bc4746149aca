#pragma once
// One chat's status as the caller sees it, with its transcript or a page of its conversation on request
// (`collab.read`). Reading changes nothing. A chat of a linked machine is read by forwarding the request to
// that machine, which judges the caller (`via`) by its own rules.

#include <cstdint>
#include <memory>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/collab_status.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

inline constexpr std::uint64_t kReadTranscriptBudget = 49152;

rt::awaitable<Result<protocol::collab::CollabStatus, CollabError>> read(PartsPtr parts,
                                                                        protocol::params::CollabReadParams p);

}  // namespace qz::collab
