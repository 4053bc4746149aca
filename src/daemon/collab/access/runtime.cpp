/*
 * Lets a shared runtime act for one of its chats: the secret selects the runtime, the chat is
 * found by its live adapter and harness session id, and that chat's collaboration token is
 * returned.
 */
#include "daemon/collab/access/runtime.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/engine/chats/launch/runtimes.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"

namespace qz::collab::access {

Result<std::string, CollabError> runtime_token(const Parts& parts, Collab& collab, std::string_view secret,
                                               std::string_view session) {
  auto runtime = parts.chats->launcher().runtimes().by_secret(secret);
  if (!runtime)
    return CollabError::unknown("unknown runtime credential (the runtime stopped, or the daemon restarted)");
  for (const auto& [id, chat] : parts.chats->table().sessions().entries()) {
    auto live = chat->live_copy();
    // A chat without a live handle has no harness id to compare, and an equal id under another
    // adapter is no match.
    if (!live || !live->adapter || !live->handle || live->adapter != runtime->adapter) continue;
    if (live->adapter->harness_session_id(*live->handle) != session) continue;
    // Mints a token if the chat has none yet.
    return collab.token_of(id);
  }
  return CollabError::unknown(std::string(session) + " isn't a Quillory chat on this runtime");
}

}  // namespace qz::collab::access
