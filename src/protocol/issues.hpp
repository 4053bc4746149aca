#pragma once
// The issue linked to a chat, with the pull request made for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The `issue` column of a session row: text that does not read as a link is no link.
std::optional<IssueLink> read_stored_issue(std::string_view text);

}  // namespace qz::protocol::issues
