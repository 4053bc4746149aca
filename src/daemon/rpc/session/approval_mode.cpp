// `session.set_approval_mode`: the engine stores the mode before the chat runs by it.

#include <utility>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/session/settings.hpp"

namespace qz::rpc::session {

rt::awaitable<Outcome> set_approval_mode(EnginePtr e, pp::SessionSetApprovalModeParams p) {
  auto op = e->approvals().set_mode(std::move(p.session_id), std::move(p.mode));
  auto set = co_await std::move(op);
  if (!set.ok()) co_return engine_failure(set.error());
  co_return json::Value::object();
}

}  // namespace qz::rpc::session
