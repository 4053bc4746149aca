#pragma once
// The approvals service: the approvals the chats' harnesses wait on (approval_book.hpp), the user's answers
// on their way to the harness that asked, each chat's approval mode, and the rules by which the chats' hub
// and event pump add, answer, expire and drop them. The hub keeps the log: the rules below answer which
// approvals an event adds or ends, and the hub logs the resolutions they call for.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sessions.hpp"
#include "daemon/engine/approvals/approval_book.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/session_table.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class Approvals : public std::enable_shared_from_this<Approvals> {
 public:
  Approvals(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::SessionStore> db,
            std::shared_ptr<subs::SubsRegistry> subs, std::shared_ptr<SessionTable> table);

  // The table of pending requests.
  ApprovalBook& book() { return book_; }
  // Copies of every pending approval, in id order.
  std::vector<protocol::approvals::ApprovalRequest> pending() const;
  // The same as clients see them (file-write diffs normalised).
  std::vector<protocol::approvals::ApprovalRequest> presented() const;
  // The approvals of the chat that "auto" answers: pending, not orphaned, and of kind command, file write or
  // tool; in id order.
  std::vector<std::string> auto_answerable(std::string_view session_id) const;
  // Stores the chat's approval mode ("auto" or "ask") before the chat runs by it; switching to "auto" then
  // answers the chat's waiting command, file-write and tool approvals with allow-once. A mode that cannot
  // be stored is refused and the chat keeps its old one.
  rt::awaitable<Result<void>> set_mode(std::string session_id, std::string mode);
  // Hands the user's answer to the harness that asked, through the chat's live adapter; never starts one.
  // The request stays pending until the harness reports it resolved.
  rt::awaitable<Result<void>> respond(std::string approval_id, protocol::approvals::ApprovalDecision decision);

  // ---- the rules the chats' hub and pump follow; none waits

  // Whether an event on its way into the chat's log goes on. A request the chat's "auto" mode answers is
  // answered here, on one of the chat's own tasks, and kept out of the log, as is its resolution later; so
  // is a resolution of a request that is not pending, and the chat's "requires action" state while in
  // "auto" mode with nothing pending. A kept resolution ends its request.
  bool admit(const std::string& session_id, const SessionPtr& session, const protocol::events::EventPayload& payload);
  // A logged request is pending from now on.
  void requested(const protocol::approvals::ApprovalRequest& request);
  // The pending requests of the chat's `turn`, which just ended: they expire.
  std::vector<std::string> turn_ended(std::string_view session_id, std::string_view turn) const;
  // The chat's harness stopped: its requests expire, except those of an earlier daemon run.
  std::vector<std::string> harness_stopped(std::string_view session_id) const;
  // A harness was brought up for the chat: the requests a harness of an earlier daemon run raised can never
  // be answered now, and expire; they stop counting as orphaned.
  std::vector<std::string> take_orphaned(std::string_view session_id);
  // Start-up: requests of a chat's earlier run, listed and never answered.
  void recovered(const std::vector<protocol::approvals::ApprovalRequest>& requests);
  // The chat left for good: its requests go.
  void chat_left(std::string_view session_id);
  // Whether the chat has a request waiting for the user.
  bool waiting(std::string_view session_id) const;

 private:
  const rt::Executor ex_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<core::db::SessionStore> db_;
  const std::shared_ptr<subs::SubsRegistry> subs_;
  const std::shared_ptr<SessionTable> table_;
  ApprovalBook book_;
};

}  // namespace qz::engine
