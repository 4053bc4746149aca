#pragma once
// Review comments: remarks on lines of a chat's diff, kept as drafts until the review is sent.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qz::protocol::review
