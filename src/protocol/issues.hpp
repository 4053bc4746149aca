#pragma once
// The issue linked to a chat, with the pull request made for it, and the answers of the issue browser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.hpp"

namespace qz::protocol::issues {

enum class IssueProvider { github, linear };
QZ_JSON_ENUM(IssueProvider, github, linear)

enum class IssuePrState { open, merged, closed };
QZ_JSON_ENUM(IssuePrState, open, merged, closed)

struct IssuePr {
  std::uint64_t number = 0;
  std::string url;
  IssuePrState state = IssuePrState::open;
  bool operator==(const IssuePr&) const = default;
};
QZ_JSON_RECORD(IssuePr, (number, url, state))

// `pr` is left out, never written as null, when there is none.
struct IssueLink {
  IssueProvider provider = IssueProvider::github;
  std::string key;
  std::string url;
  std::string title;
  std::optional<IssuePr> pr;
  bool operator==(const IssueLink&) const = default;
};
QZ_JSON_RECORD(IssueLink, (provider, key, url, title, pr), .omit_if_none("pr"))

// The answers below are only written; every key is always written, absent values as null.

// The daemon's own answers carry only open and closed.
enum class IssueState { open, closed, triage, backlog, unstarted, started, completed, canceled };
QZ_JSON_ENUM(IssueState, open, closed, triage, backlog, unstarted, started, completed, canceled)

// Whether `gh` can be used on this machine.
enum class IssueCliState { missing, signed_out, ready };
QZ_JSON_ENUM(IssueCliState, missing, signed_out, ready)

// One issue row of a listing.
struct IssueSummary {
  IssueProvider provider = IssueProvider::github;
  std::string key;  // "#" and the number for a GitHub issue
  std::optional<std::uint64_t> number;
  std::string title;
  std::string url;
  IssueState state = IssueState::open;
  std::string state_label;  // "open" or "closed"
  std::vector<std::string> labels;
  std::uint64_t updated_at_ms = 0;  // 0 when the tool's time stamp does not read
  bool assigned_to_me = false;
  bool operator==(const IssueSummary&) const = default;
};
QZ_JSON_RECORD(IssueSummary,
               (provider, key, number, title, url, state, state_label, labels, updated_at_ms, assigned_to_me))

struct IssueComment {
  std::string author;  // "" when the tool names none
  std::string body;
  std::uint64_t created_at_ms = 0;
  bool operator==(const IssueComment&) const = default;
};
QZ_JSON_RECORD(IssueComment, (author, body, created_at_ms))

// The answer of `issue.get`: the row's keys stand in the same object, followed by these.
struct IssueDetail : IssueSummary {
  std::string body;
  std::vector<IssueComment> comments;  // oldest first
  std::optional<std::string> branch_name;
  bool operator==(const IssueDetail&) const = default;
};
QZ_JSON_RECORD_EXTENDS(IssueDetail, IssueSummary, (body, comments, branch_name))

// The answer of `issue.list`.
struct IssueList {
  std::string repo;  // owner/name
  std::vector<IssueSummary> issues;
  bool operator==(const IssueList&) const = default;
};
QZ_JSON_RECORD(IssueList, (repo, issues))

// The answer of `issue.status`.
struct IssueStatus {
  IssueCliState cli = IssueCliState::missing;
  std::optional<std::string> login;   // only when `cli` is ready
  std::optional<std::string> repo;    // the folder's GitHub repository
  std::optional<std::string> detail;  // one sentence on what is missing
  bool operator==(const IssueStatus&) const = default;
};
QZ_JSON_RECORD(IssueStatus, (cli, login, repo, detail))

// Puts an `issue.status` answer together. `cli_text` is the login when `cli` is ready and the account
// lookup's sentence when it is signed out; `folder_sentence` says why the folder gave no repository. A
// sentence about the tool is never replaced by one about the folder.
IssueStatus issue_status(IssueCliState cli, std::string cli_text, std::optional<std::string> repo,
                         std::optional<std::string> folder_sentence);

// The `issue` column of a session row: text that does not read as a link is no link.
std::optional<IssueLink> read_stored_issue(std::string_view text);

}  // namespace qz::protocol::issues

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueProvider)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssuePrState)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssuePr)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueLink)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueState)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueCliState)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueSummary)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueComment)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueDetail)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueList)
QZ_JSON_SHARED_CODECS(qz::protocol::issues::IssueStatus)
