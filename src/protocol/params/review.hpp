#pragma once
// Parameter records of the review and worktree methods. Records of the same shape stay separate types:
// a refusal names the record of the method that was called.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/review.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::params {

QZ_ONE_TEXT_RECORD(ReviewListParams, session_id)
QZ_ONE_TEXT_RECORD(ReviewCommentListParams, session_id)
QZ_ONE_TEXT_RECORD(ReviewForwardParams, session_id)
QZ_ONE_TEXT_RECORD(ReviewCommentDeleteParams, comment_id)
QZ_ONE_TEXT_RECORD(WorktreeChoiceParams, workspace_path)
QZ_ONE_TEXT_RECORD(WorktreeListParams, workspace_path)

struct ReviewDispatchParams {
  std::string session_id;
  std::string agent_id;
  std::string checkout;
  std::string base_ref;
};
QZ_JSON_RECORD(ReviewDispatchParams, (session_id, agent_id, checkout, base_ref), .closed())

struct ReviewSendParams {
  std::string session_id;
  std::string delivery_id;
  std::uint64_t reviewed_seq = 0;
};
QZ_JSON_RECORD(ReviewSendParams, (session_id, delivery_id, reviewed_seq), .closed())

struct ReviewDiffParams {
  std::string session_id;
  std::string worktree_path;
  std::string base_ref;
};
QZ_JSON_RECORD(ReviewDiffParams, (session_id, worktree_path, base_ref), .closed())

struct SessionSetReviewedParams {
  std::string session_id;
  std::optional<std::uint64_t> seq;
};
QZ_JSON_RECORD(SessionSetReviewedParams, (session_id, seq), .closed())

struct WorktreeDiffParams {
  std::string worktree_path;
  std::string base_ref;
};
QZ_JSON_RECORD(WorktreeDiffParams, (worktree_path, base_ref), .closed())

struct WorktreeRemoveParams {
  std::string workspace_path;
  std::string path;
  std::optional<bool> force;  // none: false
};
QZ_JSON_RECORD(WorktreeRemoveParams, (workspace_path, path, force), .closed())

struct WorktreeCreateParams {
  std::string workspace_path;
  std::string branch;
  std::optional<std::string> base_ref;
};
QZ_JSON_RECORD(WorktreeCreateParams, (workspace_path, branch, base_ref), .closed())

struct WorktreeMergeParams {
  std::string workspace_path;
  std::string branch;
  std::string base_ref;
};
QZ_JSON_RECORD(WorktreeMergeParams, (workspace_path, branch, base_ref), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewCommentListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewForwardParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewCommentDeleteParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeChoiceParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewDispatchParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewSendParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ReviewDiffParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetReviewedParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeDiffParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeRemoveParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeCreateParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeMergeParams)
