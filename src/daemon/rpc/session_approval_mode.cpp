// `session.set_approval_mode`. The mode decides whether the engine answers a chat's approvals by itself, so
// memory never runs ahead of the row: a mode that cannot be stored is refused and the chat keeps its old
// one, or a restart would bring back a mode the user thinks they left.

#include <utility>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/session_settings.hpp"
#include "support/log.hpp"

namespace qz::rpc::session {

namespace {

namespace ap = protocol::approvals;

bool answered_by_auto(const ap::ApprovalSubject& subject) {
  return std::holds_alternative<ap::CommandSubject>(subject) || std::holds_alternative<ap::FileWriteSubject>(subject) ||
         std::holds_alternative<ap::ToolSubject>(subject);
}

// Writes the row with the new mode while holding the chat's record, and changes the record only once the row
// has it. Blocks (database write).
Outcome store_mode(engine::Engine& e, engine::DaemonSession& session, const std::string& mode) {
  std::lock_guard row(session.row_mutex);
  std::lock_guard g(session.meta_mutex);
  protocol::session::SessionMeta next = session.meta;
  next.approval_mode = mode;
  auto stored = e.db->update_session(next);
  if (!stored.ok()) return Outcome::fail(kInternal, "storing the approval mode: " + stored.error().to_string());
  if (!*stored) return Outcome::fail(kInternal, "storing the approval mode: the chat's row is gone");
  session.meta.approval_mode = mode;
  return json::Value::object();
}

}  // namespace

std::vector<std::string> backlog_approval_ids(engine::Engine& e, std::string_view session_id) {
  std::vector<std::string> ids;
  std::lock_guard g(e.approvals_mutex);
  std::lock_guard o(e.orphaned_mutex);
  for (const auto& [id, request] : e.approvals) {
    if (request.session != session_id || e.orphaned_approvals.contains(id)) continue;
    if (answered_by_auto(request.subject)) ids.push_back(id);
  }
  return ids;
}

rt::awaitable<Outcome> set_approval_mode(EnginePtr e, pp::SessionSetApprovalModeParams p) {
  std::string mode = std::move(p.mode);
  if (mode != "auto" && mode != "ask")
    co_return Outcome::fail(kInvalidParams, "approval_mode must be \"auto\" or \"ask\", got `" + mode + "`");
  const std::string id = std::move(p.session_id);
  engine::SessionPtr session = e->get_daemon_session(id);
  if (!session) co_return engine_failure(engine::not_found("unknown session " + id));

  auto storing = blocking([e, session, mode] { return store_mode(*e, *session, mode); });
  Outcome stored = co_await std::move(storing);
  if (!stored.ok()) {
    auto error = stored.failure().message;
    log::warn(kLogTarget, "approval mode not changed: it could not be stored",
              {log::kv("session", id), log::kv("error", error)});
    co_return stored;
  }
  e->subs->bump_list_version();
  if (mode == "ask") co_return stored;

  for (auto& approval : backlog_approval_ids(*e, id)) {
    ap::ApprovalDecision allow = ap::Allow{ap::OnceScope{}, std::nullopt};
    auto op = e->respond_approval(approval, std::move(allow));
    auto answered = co_await std::move(op);
    if (answered.ok()) continue;
    auto error = answered.error().to_string();
    log::warn(kLogTarget, "auto-resolving backlog approval failed",
              {log::kv("session", id), log::kv("approval", approval), log::kv("error", error)});
  }
  co_return stored;
}

}  // namespace qz::rpc::session
