/*
 * Checks the closing phrase built from a linked issue and the repository it is used in, with one
 * table for both providers.
 */
#include "core/git/forge.hpp"

#include <gtest/gtest.h>

namespace {

using qz::protocol::issues::IssueLink;
using qz::protocol::issues::IssueProvider;

TEST(GitCloses, PhraseForTheLinkedIssue) {
  struct Case {
    IssueProvider provider;
    std::string key, url;
    // For GitHub, a repo that is absent or equal but for case gives the short "#12"; another repo
    // gives "owner/repo#12".
    std::optional<std::string> repo, phrase;
  };
  const std::string gh = "https://github.com/owner/repo/issues/12";
  const Case cases[] = {
      {IssueProvider::github, "", gh, "owner/repo", "Closes #12"},
      {IssueProvider::github, "", gh, "Owner/Repo", "Closes #12"},
      {IssueProvider::github, "", gh, std::nullopt, "Closes #12"},
      {IssueProvider::github, "", gh, "other/repo", "Closes owner/repo#12"},
      {IssueProvider::github, "", "github.com/owner/repo/issues/+7", "owner/repo", "Closes #+7"},
      {IssueProvider::github, " #7 ", "https://github.com/owner/repo/pull/7", "owner/repo", "Closes #7"},
      {IssueProvider::github, "7", "https://github.com/owner/repo/issues/x7", "owner/repo", std::nullopt},
      {IssueProvider::github, "", "https://github.com/owner/repo/issues/99999999999999999999", "owner/repo",
       std::nullopt},
      {IssueProvider::linear, " ENG-4 ", "https://linear.app/x/issue/ENG-4", "owner/repo", "Closes ENG-4"},
      {IssueProvider::linear, "  ", "https://linear.app/x", "owner/repo", std::nullopt},
  };
  for (const auto& c : cases) {
    IssueLink link;
    link.provider = c.provider;
    link.key = c.key;
    link.url = c.url;
    // A GitHub number must come from the url: the key "7" doesn't help when the url ends in "x7",
    // and twenty nines are too large. Linear uses the trimmed key, and a blank one gives no
    // phrase.
    EXPECT_EQ(qz::core::git::closes(link, c.repo), c.phrase) << c.url << " " << c.key;
  }
}

}  // namespace
