#include "daemon/rpc/approval.hpp"

#include <vector>

#include "daemon/engine/engine.hpp"
#include "daemon/params/parse.hpp"
#include "daemon/presentation/items.hpp"
#include "protocol/params/system.hpp"

namespace qz::rpc::approval {

namespace {

// Copies taken under the table's lock; file-write diffs are rewritten on the copies only.
json::Value pending(engine::Engine& e) {
  std::vector<protocol::approvals::ApprovalRequest> copies;
  {
    std::lock_guard g(e.approvals_mutex);
    copies.reserve(e.approvals.size());
    for (const auto& [id, request] : e.approvals) copies.push_back(request);
  }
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

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  if (method == "approval.pending") co_return pending(*ctx.engine);
  if (method == "approval.respond") {
    auto p = params::parse<protocol::params::ApprovalRespondParams>(std::move(params));
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    auto engine = ctx.engine;
    auto op = engine->respond_approval(std::move(p->approval_id), std::move(p->decision));
    auto answered = co_await std::move(op);
    if (!answered.ok()) co_return Outcome(engine::into_rpc_error(answered.error()));
    co_return json::Value::object();
  }
  co_return unknown_method(method);
}

}  // namespace qz::rpc::approval
