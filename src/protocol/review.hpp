#pragma once
// Review comments: remarks on lines of a chat's diff, kept as drafts until the review is sent.

#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "protocol/ids.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::review {

struct ReviewComment {
  std::string id;
  std::string session_id;  // the chat whose changes are commented
  std::string checkout;
  std::optional<std::string> path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::string side;
  std::string excerpt;
  std::string body;
  std::int64_t created_at_ms = 0;
  bool operator==(const ReviewComment&) const = default;
};
QZ_JSON_RECORD(ReviewComment,
               (id, session_id, checkout, path, line_start, line_end, side, excerpt, body, created_at_ms))

// The outcome of sending a review to its chat: the turn it started, or that it steered a running one.
struct ReviewSendResult {
  std::optional<std::string> turn_id;
  bool steered = false;
  bool operator==(const ReviewSendResult&) const = default;
};
QZ_JSON_RECORD(ReviewSendResult, (turn_id, steered))

// The parameters of `review.comment_add`.
struct ReviewCommentAddParams {
  std::string session_id;
  std::string checkout;
  std::optional<std::string> path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::optional<std::string> side;
  std::string excerpt;
  std::string body;
};
QZ_JSON_RECORD(ReviewCommentAddParams, (session_id, checkout, path, line_start, line_end, side, excerpt, body),
               .closed().defaulted("line_start", "line_end", "excerpt"))

// One chat of the review queue: how far its changes go and how far they were reviewed.
struct ReviewQueueRow {
  std::string session_id;
  std::uint64_t change_seq = 0;
  std::optional<std::uint64_t> reviewed_seq;  // none: never reviewed
  std::uint64_t changed_at_ms = 0;
  bool operator==(const ReviewQueueRow&) const = default;
};
QZ_JSON_RECORD(ReviewQueueRow, (session_id, change_seq, reviewed_seq, changed_at_ms))

// A reviewer chat started on another agent, and the chat it reviews.
struct ReviewChat {
  std::string session_id;
  std::string origin_session_id;
  std::string title;
  std::string agent_id;
  ids::SessionState state = ids::SessionState::idle;
  bool archived = false;
  bool has_findings = false;        // loaded, with a last agent message
  std::uint64_t created_at_ms = 0;  // when the link was made
  bool operator==(const ReviewChat&) const = default;
};
QZ_JSON_RECORD(ReviewChat,
               (session_id, origin_session_id, title, agent_id, state, archived, has_findings, created_at_ms))

struct ReviewListResult {
  std::vector<ReviewChat> reviews;
  std::optional<ReviewChat> origin;  // set when the chat is itself a reviewer chat
  bool operator==(const ReviewListResult&) const = default;
};
QZ_JSON_RECORD(ReviewListResult, (reviews, origin))

}  // namespace qz::protocol::review

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewComment)
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewSendResult)
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewCommentAddParams)
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewQueueRow)
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewChat)
QZ_JSON_SHARED_CODECS(qz::protocol::review::ReviewListResult)
