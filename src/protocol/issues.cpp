/*
 * Neither function keeps state: one parses a stored link and drops the parse error, the other
 * sorts its inputs into a status answer.
 */
#include "protocol/issues.hpp"

namespace qz::protocol::issues {

std::optional<IssueLink> read_stored_issue(std::string_view text) {
  auto r = json::from_text<IssueLink>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

IssueStatus issue_status(IssueCliState cli, std::string cli_text, std::optional<std::string> repo,
                         std::optional<std::string> folder_sentence) {
  IssueStatus s;
  s.cli = cli;
  switch (cli) {
    case IssueCliState::missing:
      s.detail = "gh isn't installed on this machine. Install the GitHub CLI and run `gh auth login` to see issues.";
      break;
    case IssueCliState::signed_out: s.detail = std::move(cli_text); break;
    case IssueCliState::ready: s.login = std::move(cli_text); break;
  }
  // The other two states have already set `detail`, so the folder's sentence appears only when
  // `cli` is ready and `repo` is absent.
  if (!repo && !s.detail) s.detail = std::move(folder_sentence);
  s.repo = std::move(repo);
  return s;
}

}  // namespace qz::protocol::issues
