#pragma once
// Who is calling, and the family of a chat across the user's machines: `collab.whoami`, `collab.tree` (the
// user's client) and `collab.children_of` (one machine's share of a tree, asked by linked machines).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/collab_status.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

// The calling chat or external participant named by `token` (first) or `session_id`.
Result<protocol::collab::CollabIdentity, CollabError> whoami(const Parts& parts,
                                                             const std::optional<std::string>& token,
                                                             const std::optional<std::string>& session_id);

struct Family {
  protocol::collab::CollabStatus root;
  std::vector<protocol::collab::CollabStatus> children;
};

// The family of the chat `session_id` names: its root (its parent, when that is a chat of this machine) and
// the root's children here, then on every linked machine.
rt::awaitable<Result<Family, CollabError>> tree(PartsPtr parts, std::optional<std::string> session_id);

// The chats of this machine whose parent is `parent_handle`, oldest first.
rt::awaitable<Result<std::vector<protocol::collab::CollabStatus>, CollabError>> children_here(
    PartsPtr parts, std::string parent_handle);

}  // namespace qz::collab
