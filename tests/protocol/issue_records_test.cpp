// The issue link and the answers of the issue browser.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/issues.hpp"

using namespace qz::protocol::issues;
using qzt::round_trip;
using qzt::tree_error;

// Compares whole lines, so member order, nulls and empty lists are all fixed: reordering the
// fields of a record changes its written form and breaks this test.
TEST(IssueRecords, GoldenLines) {
  // Filled by position, so a member added in the middle of the struct shifts the values after it.
  IssueSummary row{
      IssueProvider::github, "#42",         42,  "Crash", "https://github.com/o/r/issues/42", IssueState::open, "open",
      {"bug", "p1"},         1700000000000, true};
  const std::string row_text =
      R"({"provider":"github","key":"#42","number":42,"title":"Crash","url":"https://github.com/o/r/issues/42","state":"open","state_label":"open","labels":["bug","p1"],"updated_at_ms":1700000000000,"assigned_to_me":true})";
  EXPECT_EQ(qz::json::to_text(row), row_text);
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(row)), row_text);

  // Sets three members to show what the defaults write: an unset number is null, and empty
  // strings, lists and zero are written out rather than left out.
  IssueSummary bare;
  bare.key = "#1";
  bare.state = IssueState::closed;
  bare.state_label = "closed";
  EXPECT_EQ(
      qz::json::to_text(bare),
      R"({"provider":"github","key":"#1","number":null,"title":"","url":"","state":"closed","state_label":"closed","labels":[],"updated_at_ms":0,"assigned_to_me":false})");

  IssueDetail detail;
  // Assigns just the inherited part, leaving body, comments and branch_name at their defaults.
  static_cast<IssueSummary&>(detail) = row;
  EXPECT_EQ(qzt::keys_of(detail),
            (std::vector<std::string>{"provider", "key", "number", "title", "url", "state", "state_label", "labels",
                                      "updated_at_ms", "assigned_to_me", "body", "comments", "branch_name"}));
  // Cutting the closing brace off the summary and appending the extra members proves that a detail
  // starts with exactly the summary's text.
  EXPECT_EQ(qz::json::to_text(detail),
            row_text.substr(0, row_text.size() - 1) + R"(,"body":"","comments":[],"branch_name":null})");
  detail.comments = {{"", "first", 0}, {"ann", "second", 5}};
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(detail.comments)),
            R"([{"author":"","body":"first","created_at_ms":0},{"author":"ann","body":"second","created_at_ms":5}])");

  EXPECT_EQ(qz::json::to_text(IssueList{"o/r", {bare}}),
            R"({"repo":"o/r","issues":[)" + qz::json::to_text(bare) + "]}");

  // The states are listed by hand, so a new one is not covered until it is added to both lists.
  std::vector<std::string> states;
  for (auto s : {IssueState::open, IssueState::closed, IssueState::triage, IssueState::backlog, IssueState::unstarted,
                 IssueState::started, IssueState::completed, IssueState::canceled})
    states.emplace_back(qz::json::enum_name(s));
  EXPECT_EQ(states, (std::vector<std::string>{"open", "closed", "triage", "backlog", "unstarted", "started",
                                              "completed", "canceled"}));
}

// The second argument of issue_status depends on the state: the login when ready, the sentence to
// show when signed out.
TEST(IssueRecords, StatusAnswers) {
  // A machine without gh: the tool's sentence, whatever the folder; the repository is still named.
  EXPECT_EQ(
      qz::json::to_text(issue_status(IssueCliState::missing, "", "o/r", std::nullopt)),
      R"({"cli":"missing","login":null,"repo":"o/r","detail":"gh isn't installed on this machine. Install the GitHub CLI and run `gh auth login` to see issues."})");
  // Even with a problem reported for the folder, the missing tool comes first in `detail`.
  EXPECT_EQ(issue_status(IssueCliState::missing, "", std::nullopt, "This folder has no GitHub remote.").detail,
            "gh isn't installed on this machine. Install the GitHub CLI and run `gh auth login` to see issues.");
  const std::string signed_out = "gh isn't signed in on this machine. Run `gh auth login` in a terminal there.";
  // The sign-in sentence wins over the folder's problem, and since it is no login, `login` stays
  // null.
  EXPECT_EQ(qz::json::to_text(issue_status(IssueCliState::signed_out, signed_out, std::nullopt,
                                           "git isn't installed on this machine.")),
            R"({"cli":"signed_out","login":null,"repo":null,"detail":")" + signed_out + R"("})");
  // With the tool ready, the folder's problem is what remains to be told, so it becomes the
  // detail.
  EXPECT_EQ(
      qz::json::to_text(issue_status(IssueCliState::ready, "ann", std::nullopt, "This folder has no GitHub remote.")),
      R"({"cli":"ready","login":"ann","repo":null,"detail":"This folder has no GitHub remote."})");
  EXPECT_EQ(qz::json::to_text(issue_status(IssueCliState::ready, "ann", "o/r", std::nullopt)),
            R"({"cli":"ready","login":"ann","repo":"o/r","detail":null})");
  // No folder asked about: no repository and nothing missing.
  EXPECT_EQ(qz::json::to_text(issue_status(IssueCliState::ready, "ann", std::nullopt, std::nullopt)),
            R"({"cli":"ready","login":"ann","repo":null,"detail":null})");
}

TEST(IssueRecords, LinkReading) {
  IssueLink link{IssueProvider::github, "#1", "u", "t", std::nullopt};
  // An unknown member such as `body` is ignored, and the absent `pr` reads as nullopt.
  EXPECT_EQ(qzt::tree_ok<IssueLink>(R"({"provider":"github","key":"#1","url":"u","title":"t","body":"skipped"})"),
            link);
  // An array is read by position. Four elements are enough because `pr`, the fifth, is optional;
  // the three-element array below lacks the title and is refused.
  EXPECT_EQ(qzt::tree_ok<IssueLink>(R"(["github","#1","u","t"])"), link);
  // With both `provider` and `title` absent, the first in declaration order is reported. The
  // duplicate case goes through the text reader, whose message carries a position: column 16 is
  // the closing quote of the second "key".
  qzt::run_read_cases({
      {tree_error<IssueLink>, R"({"provider":"gitlab","key":"#1","url":"u","title":"t"})",
       "unknown variant `gitlab`, expected `github` or `linear`"},
      {tree_error<IssueLink>, R"({"provider":"github","key":"#1","url":"u"})", "missing field `title`"},
      {tree_error<IssueLink>, R"({"key":"#1","url":"u"})", "missing field `provider`"},
      {tree_error<IssueLink>, R"({"provider":"github","key":"k","url":"u","title":"t","pr":{"number":1,"url":"x"}})",
       "missing field `state`"},
      {tree_error<IssueLink>,
       R"({"provider":"github","key":"k","url":"u","title":"t","pr":{"number":1,"url":"x","state":"draft"}})",
       "unknown variant `draft`, expected one of `open`, `merged`, `closed`"},
      {tree_error<IssueLink>,
       R"({"provider":"github","key":"k","url":"u","title":"t","pr":{"number":-1,"url":"x","state":"open"}})",
       "invalid value: integer `-1`, expected u64"},
      {tree_error<IssueLink>, R"({"provider":"github","key":"k","url":"u","title":"t","pr":[1,"x"]})",
       "invalid length 2, expected struct IssuePr with 3 elements"},
      {tree_error<IssueLink>, R"(["github","k","u"])", "invalid length 3, expected struct IssueLink with 5 elements"},
      {qzt::read_error<IssueLink>, R"({"key":"a","key":"b"})", "duplicate field `key` at line 1 column 16"},
  });
}
