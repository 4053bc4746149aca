// Bringing a chat's harness live on demand. Starting or resuming a harness from its stored record comes
// with the boot and resume part of the engine; until then a chat without a harness stays without one.

#include "daemon/engine/engine.hpp"

namespace qz::engine {

rt::awaitable<Result<LiveAdapter>> Engine::ensure_live(SessionPtr session, std::string session_id) {
  if (auto live = session->live_copy()) co_return std::move(*live);
  co_return internal("session " + session_id + ": resuming a harness is not available in this build");
}

}  // namespace qz::engine
