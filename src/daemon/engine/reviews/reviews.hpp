#pragma once
// Reviews of a chat's changes: the reviews service, what its operations answer, and the texts they share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/review.hpp"
#include "core/worktree/manager.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/review.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class Chats;
class Worktrees;

namespace reviews {

// A storage failure is internal, with its whole chain as the message.
Error storage_error(const Error& e);

// The message a review delivers: file comments in order, then overall comments.
std::string compose(const std::vector<protocol::review::ReviewComment>& drafts);

// What a delivery whose fate is unknown tells the user.
extern const char* const kUncertainDelivery;

// The reviewer chat's record, or none when the engine does not hold the chat. Reads its log the first time
// it is asked for the last agent message: call it where blocking is allowed.
std::optional<protocol::review::ReviewChat> review_chat(Chats& chats, const std::string& session_id,
                                                        const std::string& origin_session_id, std::uint64_t linked_at);

// The newest non-blank agent message of a loaded chat, its text blocks joined by line feeds and trimmed.
// Reads the log: call it where blocking is allowed.
std::optional<std::string> findings_text(const std::shared_ptr<DaemonSession>& session);

}  // namespace reviews

// A worktree's diff for review, with the change seq it covers (read before git ran).
struct ReviewDiff {
  std::vector<core::worktree::FileDiff> files;
  std::uint64_t covered = 0;
};

// A reviewer chat started on another agent: its id and what the dispatch answered for it.
struct ReviewDispatched {
  std::string session_id;
  std::string handle;
  protocol::collab::CollabStatus status;
};

// Findings handed to the chat under review: the turn they started there.
struct ReviewForwarded {
  std::string turn_id;
  std::string origin_session_id;
};

// The reviews service: draft comments on lines of a chat's checkout, sending them into the chat as one
// review, the reviewed watermark, the queue of chats with changes, and reviewer chats started on another
// agent whose findings go back to the chat they review. Database work runs on the blocking pool, and the
// chat's review hold keeps one send or watermark change at a time.
class Reviews : public std::enable_shared_from_this<Reviews> {
 public:
  Reviews(std::shared_ptr<core::db::ReviewStore> db, const Ports& ports, std::shared_ptr<Chats> chats,
          std::shared_ptr<Worktrees> worktrees);

  // A draft comment on a line of the chat's checkout; refused without a body.
  rt::awaitable<Result<protocol::review::ReviewComment>> add_review_comment(protocol::review::ReviewCommentAddParams p);
  // The chat's drafts, claimed ones too: a send whose fate is unknown leaves them for the user to judge.
  rt::awaitable<Result<std::vector<protocol::review::ReviewComment>>> review_comments(std::string session_id);
  // NotFound "unknown comment {id}" when there was none.
  rt::awaitable<Result<void>> delete_review_comment(std::string comment_id);
  // Sends the pending drafts into the chat as one review under the client's delivery id: recorded before the
  // chat is given it, so a retry, a lost connection or a restart never delivers the same drafts twice.
  rt::awaitable<Result<protocol::review::ReviewSendResult>> send_review(std::string session_id, std::string delivery_id,
                                                                        std::uint64_t watermark);
  // Raises or lowers the reviewed watermark, to the chat's newest change when none is given.
  rt::awaitable<Result<void>> mark_reviewed(std::string session_id, std::optional<std::uint64_t> seq);
  // The unarchived loaded chats with changes, and how far they were reviewed.
  std::vector<protocol::review::ReviewQueueRow> review_queue();
  rt::awaitable<Result<ReviewDiff>> review_diff(std::string session_id, std::string worktree_path,
                                                std::string base_ref);
  // Starts a read-only reviewer chat on another agent through collaboration's dispatch and links it to the chat.
  rt::awaitable<Result<ReviewDispatched, collab::CollabError>> dispatch_review(std::string session_id,
                                                                               std::string agent_id,
                                                                               std::string checkout,
                                                                               std::string base_ref);
  // The chat's reviewer chats, and the chat it reviews when it is one.
  rt::awaitable<Result<protocol::review::ReviewListResult>> review_list(std::string session_id);
  // Sends a reviewer chat's newest findings to the chat it reviews as a prompt.
  rt::awaitable<Result<ReviewForwarded>> forward_review(std::string session_id);

 private:
  // Completes an accepted delivery: its drafts go, the chat's watermark rises to the delivery's (never
  // falls), the loaded record takes the stored value and `session.list` waiters wake.
  rt::awaitable<Result<void>> finish_review_delivery(SessionPtr session, std::string session_id,
                                                     std::string delivery_id);

  const std::shared_ptr<core::db::ReviewStore> db_;
  const std::shared_ptr<CollabPort> collab_;
  const std::shared_ptr<HarnessPort> harness_;
  const std::shared_ptr<Chats> chats_;
  const std::shared_ptr<Worktrees> worktrees_;
};

}  // namespace qz::engine
