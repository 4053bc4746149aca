#include "daemon/collab/access/runtime.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/engine/chats/launch/runtimes.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::collab::access {

Outcome<std::string> runtime_token(engine::Engine& engine, Collab& collab, std::string_view secret,
                                   std::string_view session) {
  auto runtime = engine.chats().launcher().runtimes().by_secret(secret);
  if (!runtime) return CollabError::unknown("unknown runtime credential (the runtime stopped, or the daemon restarted)");
  for (const auto& [id, chat] : engine.chats().table().sessions().entries()) {
    auto live = chat->live_copy();
    if (!live || !live->adapter || !live->handle || live->adapter != runtime->adapter) continue;
    if (live->adapter->harness_session_id(*live->handle) != session) continue;
    return collab.token_of(id);
  }
  return CollabError::unknown(std::string(session) + " isn't a Quillory chat on this runtime");
}

}  // namespace qz::collab::access
