#include "daemon/rpc/approval.hpp"

#include <vector>

#include "daemon/engine/engine.hpp"
#include "daemon/presentation/items.hpp"

namespace qz::rpc::approval {

namespace {

// Copies taken under the table's lock; file-write diffs are rewritten on the copies only.
json::Value pending_list(engine::Engine& e) {
  std::vector<protocol::approvals::ApprovalRequest> copies = e.approvals().pending();
  json::Value list = json::Value::array();
  for (auto& request : copies) {
    if (auto* fw = std::get_if<protocol::approvals::FileWriteSubject>(&request.subject))
      item_presentation::normalize_diff(fw->diff, fw->path);
    list.push_back(json::to_tree(request));
  }
  json::Value out = json::Value::object();
  out["pending"] = std::move(list);
  return out;
}

}  // namespace

Outcome pending(std::shared_ptr<engine::Engine> engine, NoParams) { return pending_list(*engine); }

rt::awaitable<Outcome> respond(std::shared_ptr<engine::Engine> engine, protocol::params::ApprovalRespondParams p) {
  auto op = engine->approvals().respond(std::move(p.approval_id), std::move(p.decision));
  auto answered = co_await std::move(op);
  if (!answered.ok()) co_return engine_failure(answered.error());
  co_return json::Value::object();
}

}  // namespace qz::rpc::approval
