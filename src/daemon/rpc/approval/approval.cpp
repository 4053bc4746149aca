#include "daemon/rpc/approval/approval.hpp"

#include "daemon/engine/engine.hpp"

namespace qz::rpc::approval {

Outcome pending(std::shared_ptr<engine::Engine> engine, NoParams) {
  json::Value out = json::Value::object();
  out["pending"] = json::to_tree(engine->approvals().presented());
  return out;
}

rt::awaitable<Outcome> respond(std::shared_ptr<engine::Engine> engine, protocol::params::ApprovalRespondParams p) {
  auto op = engine->approvals().respond(std::move(p.approval_id), std::move(p.decision));
  auto answered = co_await std::move(op);
  if (!answered.ok()) co_return engine_failure(answered.error());
  co_return json::Value::object();
}

}  // namespace qz::rpc::approval
