#pragma once
// A collaboration operation's answer: its value or the CollabError the RPC layer turns into an error.

#include "daemon/collab/error.hpp"
#include "support/error.hpp"

namespace qz::collab {

template <class T>
using Outcome = Result<T, CollabError>;

}  // namespace qz::collab
