#pragma once
// The caller of a request from a shared harness runtime (the OpenCode server), which presents the runtime's
// credential and the harness's own session id of the chat it acts for instead of a chat's token.

#include <string>
#include <string_view>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"

namespace qz::collab {
class Collab;
}

namespace qz::collab::access {

// The token of the chat that the runtime whose credential is `secret` serves under harness session id
// `session`. Unknown when no runtime has the credential (it stopped, or the daemon restarted) or none of
// its chats has that id. Copies the session table, then each chat's live harness, one lock at a time.
Result<std::string, CollabError> runtime_token(const Parts& parts, Collab& collab, std::string_view secret,
                                               std::string_view session);

}  // namespace qz::collab::access
