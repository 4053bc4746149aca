#pragma once
// What the daemon reads from the JSON that `gh` and `glab` print: issues, the signed-in accounts, and the
// pull or merge request of a folder's current branch. Every record is open (the tools may add keys);
// defaulted fields refuse null like any defaulted field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/codec.hpp"

namespace qz::protocol::forge {

// GitHub's public host: the `--hostname` of the account lookup and its key in `hosts`.
inline constexpr std::string_view kGitHubHost = "github.com";

struct GhLabel {
  std::string name;
  bool operator==(const GhLabel&) const = default;
};
QZ_JSON_RECORD(GhLabel, (name))

struct GhUser {
  std::string login;
  bool operator==(const GhUser&) const = default;
};
QZ_JSON_RECORD(GhUser, (login), .defaulted("login"))

struct GhComment {
  std::optional<GhUser> author;
  std::string created_at;  // the tool's UTC time stamp
  std::string body;
  bool operator==(const GhComment&) const = default;
};
QZ_JSON_RECORD(GhComment, (author, created_at, body), .key("created_at", "createdAt").defaulted("created_at", "body"))

struct GhIssue {
  std::uint64_t number = 0;
  std::string title;
  std::string state;  // the tool's state word
  std::string url;
  std::vector<GhLabel> labels;
  std::string body;
  std::vector<GhUser> assignees;
  std::string updated_at;  // the tool's UTC time stamp
  std::vector<GhComment> comments;
  bool operator==(const GhIssue&) const = default;
};
QZ_JSON_RECORD(GhIssue, (number, title, state, url, labels, body, assignees, updated_at, comments),
               .key("updated_at", "updatedAt").defaulted("labels", "body", "assignees", "updated_at", "comments"))

// One account `gh auth status --json hosts` lists for a host.
struct GhAccount {
  std::string login;
  bool active = false;  // the account gh uses for that host
  bool operator==(const GhAccount&) const = default;
};
QZ_JSON_RECORD(GhAccount, (login, active), .named("Account").defaulted("login", "active"))

struct GhAuthStatus {
  std::map<std::string, std::vector<GhAccount>> hosts;
  bool operator==(const GhAuthStatus&) const = default;
};
QZ_JSON_RECORD(GhAuthStatus, (hosts), .named("Status"))

// The login of the first active account with a login under `host`; none when no account is signed in.
std::optional<std::string> signed_in_login(const GhAuthStatus& status, std::string_view host = kGitHubHost);

struct GhCheck {
  std::string status;
  std::string conclusion;
  std::string state;
  bool operator==(const GhCheck&) const = default;
};
QZ_JSON_RECORD(GhCheck, (status, conclusion, state), .defaulted("status", "conclusion", "state"))

// `gh pr view --json number,url,state,isDraft,reviewDecision,statusCheckRollup`.
struct GhPr {
  std::uint64_t number = 0;
  std::string url;
  std::string state;
  bool is_draft = false;
  std::string review_decision;
  std::vector<GhCheck> status_check_rollup;
  bool operator==(const GhPr&) const = default;
};
QZ_JSON_RECORD(GhPr, (number, url, state, is_draft, review_decision, status_check_rollup),
               .key("is_draft", "isDraft")
                   .key("review_decision", "reviewDecision")
                   .key("status_check_rollup", "statusCheckRollup")
                   .defaulted("state", "is_draft", "review_decision", "status_check_rollup"))

struct GlabPipeline {
  std::string status;
  bool operator==(const GlabPipeline&) const = default;
};
QZ_JSON_RECORD(GlabPipeline, (status), .defaulted("status"))

// `glab mr view -F json`.
struct GlabMr {
  std::uint64_t iid = 0;  // the merge request's number within its project
  std::string web_url;
  std::string state;
  bool draft = false;
  std::optional<GlabPipeline> head_pipeline;
  bool operator==(const GlabMr&) const = default;
};
QZ_JSON_RECORD(GlabMr, (iid, web_url, state, draft, head_pipeline), .defaulted("state", "draft"))

}  // namespace qz::protocol::forge

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhLabel)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhUser)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhComment)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhIssue)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhAccount)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhAuthStatus)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhCheck)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GhPr)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GlabPipeline)
QZ_JSON_SHARED_CODECS(qz::protocol::forge::GlabMr)
