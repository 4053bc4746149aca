// A chat's approval mode. The mode decides whether the engine answers a chat's approvals by itself, so
// memory never runs ahead of the row: a mode that cannot be stored is refused and the chat keeps its old
// one, or a restart would bring back a mode the user thinks they left.

#include <utility>

#include "daemon/engine/approvals/approvals.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"

namespace qz::engine {

namespace {

namespace ap = protocol::approvals;

bool answered_by_auto(const ap::ApprovalSubject& subject) {
  return std::holds_alternative<ap::CommandSubject>(subject) || std::holds_alternative<ap::FileWriteSubject>(subject) ||
         std::holds_alternative<ap::ToolSubject>(subject);
}

// Writes the row with the new mode, then changes the record. The row hold keeps the chat's row writers in
// order; the record's own lock is taken only to copy and to change it, never across the write. Blocks.
Result<void> store_mode(core::db::SessionStore& db, DaemonSession& session, const std::string& mode) {
  return session.with_row([&]() -> Result<void> {
    protocol::session::SessionMeta next = session.meta_copy();
    next.approval_mode = mode;
    auto stored = db.update_session(next);
    if (!stored.ok()) return internal("storing the approval mode: " + stored.error().to_string());
    if (!*stored) return internal("storing the approval mode: the chat's row is gone");
    session.update_meta([&](protocol::session::SessionMeta& m) { m.approval_mode = mode; });
    return ok();
  });
}

}  // namespace

std::vector<std::string> Approvals::auto_answerable(std::string_view session_id) const {
  std::vector<std::string> ids;
  for (auto& request :
       book_.of_chat(session_id, [](const auto&r, bool orphaned) { return !orphaned && answered_by_auto(r.subject); }))
    ids.push_back(std::move(request.id));
  return ids;
}

rt::awaitable<Result<void>> Approvals::set_mode(std::string session_id, std::string mode) {
  if (mode != "auto" && mode != "ask")
    co_return invalid_params("approval_mode must be \"auto\" or \"ask\", got `" + mode + "`");
  SessionPtr session = table_->find(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  auto database = db_;
  auto storing = rt::spawn_blocking([database, session, mode] { return store_mode(*database, *session, mode); });
  auto stored = co_await std::move(storing);
  if (!stored.ok()) {
    auto error = stored.error().to_string();
    log::warn(targets::kSessions, "approval mode not changed: it could not be stored",
              {log::kv("session", session_id), log::kv("error", error)});
    co_return stored;
  }
  subs_->bump_list_version();
  if (mode == "ask") co_return ok();

  for (auto& approval : auto_answerable(session_id)) {
    ap::ApprovalDecision allow = ap::Allow{ap::OnceScope{}, std::nullopt};
    auto op = respond(approval, std::move(allow));
    auto answered = co_await std::move(op);
    if (answered.ok()) continue;
    auto error = answered.error().to_string();
    log::warn(targets::kSessions, "auto-resolving backlog approval failed",
              {log::kv("session", session_id), log::kv("approval", approval), log::kv("error", error)});
  }
  co_return ok();
}

}  // namespace qz::engine
