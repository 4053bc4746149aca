#pragma once
// Parameter records of the `session.` methods. Field order is the array form's order and the order the
// reader's messages name keys in; every record refuses keys it does not have.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/issues.hpp"
#include "protocol/items.hpp"
#include "support/json/json.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/record.hpp"

namespace qz::protocol::params {

// The `worktree` of a new chat: a branch of its own, from `base_ref` when given.
struct WorktreeRequestParams {
  std::string branch;
  std::optional<std::string> base_ref;
};
QZ_JSON_RECORD(WorktreeRequestParams, (branch, base_ref), .closed())

struct SessionCreateParams {
  std::optional<std::string> agent_id;  // none: "codex"
  std::string workspace_path;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> title;
  std::optional<WorktreeRequestParams> worktree;
  std::optional<std::string> approval_mode;
  std::optional<issues::IssueLink> issue;
  std::optional<std::string> account;
};
QZ_JSON_RECORD(SessionCreateParams,
               (agent_id, workspace_path, model, effort, mode, title, worktree, approval_mode, issue, account),
               .closed())

QZ_ONE_TEXT_RECORD(SessionGetParams, session_id)
QZ_ONE_TEXT_RECORD(SessionForkParams, session_id)
QZ_ONE_TEXT_RECORD(SessionDetachParams, subscription_id)
QZ_ONE_TEXT_RECORD(SessionArchiveParams, session_id)
QZ_ONE_TEXT_RECORD(SessionDeleteParams, session_id)

struct SessionAttachParams {
  std::string subscription_id;
  std::string session_id;
  std::optional<std::uint64_t> since_seq;
  std::optional<std::string> level;  // exactly "status": the status level
  std::optional<std::uint32_t> tail_items;
};
QZ_JSON_RECORD(SessionAttachParams, (subscription_id, session_id, since_seq, level, tail_items), .closed())

struct SessionPromptParams {
  std::string session_id;
  std::vector<items::ContentBlock> content;
};
QZ_JSON_RECORD(SessionPromptParams, (session_id, content), .closed())

struct SessionSteerParams {
  std::string session_id;
  std::string text;
  std::vector<items::ContentBlock> file_references;
};
QZ_JSON_RECORD(SessionSteerParams, (session_id, text, file_references), .closed().defaulted("file_references"))

struct SessionSwitchAccountParams {
  std::string session_id;
  std::string account;
  std::optional<bool> continue_;  // none: false
};
QZ_JSON_RECORD(SessionSwitchAccountParams, (session_id, account, continue_), .closed())

#define QZ_SESSION_SETTING_RECORD(Name, field, Type) \
  struct Name {                                      \
    std::string session_id;                          \
    Type field{};                                    \
  };                                                 \
  QZ_JSON_RECORD(Name, (session_id, field), .closed())
QZ_SESSION_SETTING_RECORD(SessionSetModelParams, model, std::string)
QZ_SESSION_SETTING_RECORD(SessionSetEffortParams, effort, std::string)
QZ_SESSION_SETTING_RECORD(SessionSetApprovalModeParams, mode, std::string)
QZ_SESSION_SETTING_RECORD(SessionSetLimitContinueParams, enabled, bool)
QZ_SESSION_SETTING_RECORD(SessionSetPinnedParams, pinned, bool)
QZ_SESSION_SETTING_RECORD(SessionSetLastSeenParams, seq, std::uint64_t)
#undef QZ_SESSION_SETTING_RECORD

struct SessionSetIssueParams {
  std::string session_id;
  std::optional<issues::IssueLink> issue;  // none removes the link; the array form must still give it
};
QZ_JSON_RECORD(SessionSetIssueParams, (session_id, issue), .closed().needed_in_array("issue"))

struct SessionSetHiddenParams {
  std::string session_id;
  bool hidden = false;
  std::optional<std::uint64_t> hidden_at;
};
QZ_JSON_RECORD(SessionSetHiddenParams, (session_id, hidden, hidden_at), .closed())

struct SessionListParams {
  std::optional<std::uint64_t> since_version;
  std::optional<std::uint32_t> wait_ms;
  std::optional<bool> include_hidden;
};
QZ_JSON_RECORD(SessionListParams, (since_version, wait_ms, include_hidden), .closed())

struct SessionInterruptParams {
  std::string session_id;
  std::optional<bool> cancel_queued;  // none: false
};
QZ_JSON_RECORD(SessionInterruptParams, (session_id, cancel_queued), .closed())

struct SessionClearGoalParams {
  std::string session_id;
};
QZ_JSON_RECORD(SessionClearGoalParams, (session_id), .closed())

struct SessionSetTitleParams {
  std::string session_id;
  std::string title;
};
QZ_JSON_RECORD(SessionSetTitleParams, (session_id, title), .closed())

struct SessionRewindParams {
  std::string session_id;
  std::string to;  // a turn id
};
QZ_JSON_RECORD(SessionRewindParams, (session_id, to), .closed())

struct SessionItemsParams {
  std::string session_id;
  std::uint32_t before = 0;
  std::optional<std::uint32_t> max_items;
};
QZ_JSON_RECORD(SessionItemsParams, (session_id, before, max_items), .closed())

struct SessionEventsParams {
  std::string session_id;
  std::uint64_t after_seq = 0;
  std::optional<std::uint64_t> offset;
  std::optional<json::Usize> max_bytes;
};
QZ_JSON_RECORD(SessionEventsParams, (session_id, after_seq, offset, max_bytes), .closed())

struct SessionSetGoalParams {
  std::string session_id;
  std::string objective;
};
QZ_JSON_RECORD(SessionSetGoalParams, (session_id, objective), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::WorktreeRequestParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionCreateParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionGetParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionForkParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionDetachParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionArchiveParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionDeleteParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionAttachParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionPromptParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSteerParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSwitchAccountParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetModelParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetEffortParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetApprovalModeParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetLimitContinueParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetPinnedParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetLastSeenParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetIssueParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetHiddenParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionInterruptParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionClearGoalParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetTitleParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionRewindParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionItemsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionEventsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SessionSetGoalParams)
