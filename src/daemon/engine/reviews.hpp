#pragma once
// Reviews of a chat's changes: what the engine's review operations answer, and the texts they share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/worktree/manager.hpp"
#include "protocol/review.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::engine {

class DaemonSession;
class Engine;

namespace reviews {

// A storage failure is internal, with its whole chain as the message.
Error storage_error(const Error& e);

// The message a review delivers: file comments in order, then overall comments.
std::string compose(const std::vector<protocol::review::ReviewComment>& drafts);

// What a delivery whose fate is unknown tells the user.
extern const char* const kUncertainDelivery;

// The reviewer chat's record, or none when the engine does not hold the chat. Reads its log the first time
// it is asked for the last agent message: call it where blocking is allowed.
std::optional<protocol::review::ReviewChat> review_chat(Engine& engine, const std::string& session_id,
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
  json::Value handle;
  json::Value status;
};

// Findings handed to the chat under review: the turn they started there.
struct ReviewForwarded {
  std::string turn_id;
  std::string origin_session_id;
};

}  // namespace qz::engine
