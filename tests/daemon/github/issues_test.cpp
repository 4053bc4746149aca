// GitHub issues through gh: time stamps, rows, one issue, the list with its cache.

#include <gtest/gtest.h>

#include "core/git/git_fixture.hpp"
#include "daemon/github/stand_in.hpp"

namespace qz::github::testing {
namespace {

using namespace std::chrono_literals;
namespace pi = protocol::issues;

TEST(UtcToMs, ReadsGhTimeStamps) {
  const std::uint64_t base = 1709296496000;  // 2024-03-01T12:34:56Z
  // An offset is taken off to reach UTC, so 14:34:56+02:00 is 12:34:56Z, and an hour-only offset
  // counts too. A text without a zone reads as UTC. Fractions are cut, not rounded: .999 still
  // gives base. Seconds may be left out, which here is 56 s or 56000 ms less than base. No value
  // comes back when the minutes, the day or the whole time is missing, when the zone is a small z,
  // or when the moment lies before 1970.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T12:34:56Z", base},
      {"2024-03-01T14:34:56+02:00", base},
      {"2024-03-01T10:34:56-02", base},
      {"2024-03-01T12:34:56.999Z", base},
      {"2024-03-01T12:34:56", base},
      {"2024-03-01T12:34Z", base - 56000},
      {"2024-02-30T00:00:00Z", 1709251200000},  // no range check: 1 March
      {"", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-03-01T12Z", std::nullopt},
      {"2024-03-01T12:34:56z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-03T12:00:00Z", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(utc_to_ms(text), ms) << text;
}

TEST(IssueRows, SummaryOfAGhIssue) {
  GhIssue issue{7,
                "Title",
                "Open",
                "https://github.com/o/r/issues/7",
                {{"bug"}, {"ui"}},
                "body",
                {{"someone"}, {"octo"}},
                "2024-03-01T12:34:56Z",
                {}};
  // The second argument is the signed-in login. "Octo" has to match the assignee "octo", second in
  // the list, so the comparison ignores case and looks past the first assignee.
  auto row = summary(issue, "Octo");
  // Comparing the text rather than fields also fixes the order of the keys and the lower-case
  // "open" made from gh's "Open".
  EXPECT_EQ(json::to_text(row),
            R"({"provider":"github","key":"#7","number":7,"title":"Title","url":"https://github.com/o/r/issues/7",)"
            R"("state":"open","state_label":"open","labels":["bug","ui"],"updated_at_ms":1709296496000,)"
            R"("assigned_to_me":true})");
  // A state that isn't open becomes closed, and the label follows the converted state instead of
  // repeating gh's word.
  issue.state = "MERGED";
  // A time stamp that can't be read gives 0 and the row is still made.
  issue.updated_at = "soon";
  // "oct" is a mere beginning of "octo": a login has to match whole.
  row = summary(issue, "oct");
  EXPECT_EQ(row.state, pi::IssueState::closed);
  EXPECT_EQ(row.state_label, "closed");
  EXPECT_EQ(row.updated_at_ms, 0u);
  EXPECT_FALSE(row.assigned_to_me);
}

class Issues : public StandIn {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    folder = tmp.path() / "work";
    fs::create_directories(folder);
    // The remote is all these tests need from git: o/r is taken from its SSH address, so no commit
    // is made.
    qz::testing::sh(folder, "git init -q && git remote add origin git@github.com:o/r.git");
    answer("gh_api_user", kSignedIn);
  }
  // Folds both outcomes into one string: the list as JSON, or the message behind "error:". A test
  // can then check success and failure with the same comparison.
  std::string list_of(std::string query, bool mine, std::uint32_t limit) {
    auto path = folder.native();
    // Captured by value, so the coroutine works on copies and not on this function's parameters
    // and locals.
    return run([=]() -> rt::awaitable<std::string> {
      auto op = list(path, query, mine, limit);
      auto r = co_await std::move(op);
      if (auto* e = std::get_if<GhError>(&r)) co_return "error:" + e->message;
      co_return json::to_text(std::get<pi::IssueList>(r));
    });
  }
  // Returns the variant unflattened, because the tests also compare the not_found flag of GhError,
  // which a message alone would lose.
  std::variant<pi::IssueDetail, GhError> detail(std::uint64_t n) {
    auto path = folder.native();
    return run([=]() -> rt::awaitable<std::variant<pi::IssueDetail, GhError>> {
      auto op = get(path, n);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  // Each match overwrites the one before, so the latest list run remains; the result is empty if
  // there was none. The size test comes first because calls such as a bare version query may have
  // fewer than three arguments.
  std::vector<std::string> last_list_args() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.size() > 2 && c[1] == "issue" && c[2] == "list") out = c;
    return out;
  }
  // Makes one row as gh prints it for a list, titled t plus the number. state and updated go in
  // unescaped, so they mustn't contain quotes or backslashes.
  static std::string issue(int n, const std::string& state, const std::string& updated) {
    return R"({"number":)" + std::to_string(n) + R"(,"title":"t)" + std::to_string(n) + R"(","state":")" + state +
           R"(","url":"https://github.com/o/r/issues/)" + std::to_string(n) + R"(","updatedAt":")" + updated +
           R"(","labels":[],"assignees":[]})";
  }
  fs::path folder;
};

TEST_F(Issues, TheListRunsGhWithItsArgumentsAndSortsOpenAndNewFirst) {
  answer("gh_issue_list", "[" + issue(1, "CLOSED", "2024-01-03T00:00:00Z") + "," +
                              issue(2, "OPEN", "2024-01-01T00:00:00Z") + "," +
                              issue(3, "OPEN", "2024-01-02T00:00:00Z") + "]");
  auto listed = list_of("", false, 30);
  EXPECT_NE(listed.find(R"("repo":"o/r")"), std::string::npos) << listed;
  // Collects issue numbers in the order they appear. The searched text is 8 characters long, so at
  // + 8 is the first digit; one character is taken, which limits this to numbers below 10.
  auto keys = [&](const std::string& text) {
    std::string out;
    for (std::size_t at = 0; (at = text.find("\"key\":\"#", at)) != std::string::npos; at += 8)
      out += text.substr(at + 8, 1);
    return out;
  };
  // Issue 1 has the newest date, 3 January, yet comes last because it is closed. Of the open ones,
  // 3 (2 January) precedes 2 (1 January). gh's own order was 1, 2, 3.
  EXPECT_EQ(keys(listed), "321");
  EXPECT_EQ(last_list_args(), (std::vector<std::string>{"gh", "issue", "list", "-R", "o/r", "--json",
                                                        std::string(kRowFields), "--limit", "30", "--state", "open"}));

  struct Case {
    std::string query;
    bool mine;
    std::vector<std::string> tail;
  };
  // Without a query, or with mine set, the list is limited to open issues; a query over
  // everybody's issues looks at all states. Queries are trimmed. "#abc" and "-5" aren't issue
  // numbers and are searched as they stand, and a query that looks like an option stays the value
  // that follows --search.
  const std::vector<Case> cases = {
      {"", true, {"--assignee", "@me", "--state", "open"}},
      {"  crash  ", true, {"--assignee", "@me", "--search", "crash", "--state", "open"}},
      {"crash", false, {"--search", "crash", "--state", "all"}},
      {"#abc", false, {"--search", "#abc", "--state", "all"}},
      {"-5", false, {"--search", "-5", "--state", "all"}},
      {"--repo=evil/x", false, {"--search", "--repo=evil/x", "--state", "all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Query and mine together differ in every case, so none is served from an earlier case's kept
    // list and the arguments read next belong to this run.
    list_of(c.query, c.mine, 31);
    auto args = last_list_args();
    // Has to stop the test here: with fewer arguments than the tail, the subtraction below would
    // step before the start of the vector.
    ASSERT_GE(args.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(c.tail.size()), args.end()), c.tail);
    // Index 8 is the value after --limit, counted from "gh" at 0.
    EXPECT_EQ(args[8], "31");
  }
  // None of the queries above is a number, so no direct lookup may have happened.
  EXPECT_EQ(calls_of("gh", "issue", "view"), 0u);
}

TEST_F(Issues, ANumberIsAlsoLookedUpAndComesFirstOnce) {
  answer("gh_issue_list", "[" + issue(5, "OPEN", "2024-01-05T00:00:00Z") + "," +
                              issue(42, "OPEN", "2024-01-01T00:00:00Z") + "," +
                              issue(6, "OPEN", "2024-01-04T00:00:00Z") + "]");
  // The same issue in a different state and with an older date than its row in the list, so the
  // test sees which place it gets and that it isn't shown twice.
  answer("gh_issue_view", issue(42, "CLOSED", "2020-01-01T00:00:00Z"));
  // The hash and the leading zeros go, leaving 42. With a limit of 2 the looked-up 42 takes the
  // first place and 5 (5 January) the second; 6 (4 January) falls off, so the limit counts the
  // looked-up issue as well.
  auto listed = list_of("#0042", false, 2);
  // Equal offsets mean that the first key in the text is the one of 42.
  EXPECT_EQ(listed.find("\"key\":\"#42\""), listed.find("\"key\":"));
  // Searches again from one character past the first hit; finding nothing proves that 42 is listed
  // once.
  EXPECT_EQ(listed.find("\"key\":\"#42\"", listed.find("\"key\":\"#42\"") + 1), std::string::npos);
  EXPECT_NE(listed.find("\"key\":\"#5\""), std::string::npos);
  EXPECT_EQ(listed.find("\"key\":\"#6\""), std::string::npos) << "cut to the limit";
  auto args = last_list_args();
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--search", "42", "--state", "all"}));
  std::vector<std::string> view;
  for (const auto& c : calls())
    if (c.size() > 2 && c[2] == "view") view = c;
  EXPECT_EQ(view,
            (std::vector<std::string>{"gh", "issue", "view", "42", "-R", "o/r", "--json", std::string(kRowFields)}));

  // A number that is a pull request is no error: the search alone answers.
  answer("gh_issue_view", R"({"number":43,"title":"p","state":"OPEN","url":"https://github.com/o/r/pull/43"})");
  // The /pull/ in the url is the sole sign of a pull request in the answer above. Issue 5 still
  // comes from the list answer set earlier.
  auto alone = list_of("+43", false, 30);
  EXPECT_EQ(alone.find("#43"), std::string::npos);
  EXPECT_NE(alone.find("#5"), std::string::npos);
}

TEST_F(Issues, ListsAreKeptSixtySecondsAndFailuresNever) {
  // From here time moves only when the test adds to now(), so the sixty seconds need no waiting.
  hand_clock();
  answer("gh_issue_list", "[" + issue(1, "OPEN", "") + "]");
  list_of("x", false, 30);
  // Trimmed, this is the same query as before and is answered from the kept list: one run for two
  // requests.
  list_of(" x ", false, 30);
  EXPECT_EQ(calls_of("gh", "issue", "list"), 1u);
  // mine and the limit are part of what a kept list is found by, so these two requests each start
  // gh: 1 + 2 = 3 runs.
  list_of("x", true, 30);
  list_of("x", false, 31);
  EXPECT_EQ(calls_of("gh", "issue", "list"), 3u);
  // Exactly sixty seconds is already too old; the same request runs gh a fourth time.
  now() += 60s;
  answer("gh_api_user", kSignedIn);
  list_of("x", false, 30);
  EXPECT_EQ(calls_of("gh", "issue", "list"), 4u);

  answer("gh_issue_list", "", "HTTP 502\n", 1);
  // The message is gh's error output without its line break, behind a fixed beginning.
  EXPECT_EQ(list_of("y", false, 30), "error:gh failed: HTTP 502");
  // gh succeeds here, but text after the array makes the answer unreadable as a whole; it isn't
  // taken for an empty list.
  answer("gh_issue_list", "[] trailing");
  auto unreadable = list_of("y", false, 30);
  EXPECT_TRUE(unreadable.starts_with("error:gh answered something this gateway can't read: ")) << unreadable;
  // Four runs from before plus two for "y": the first failure wasn't kept, or the second request
  // would have repeated it without running gh.
  EXPECT_EQ(calls_of("gh", "issue", "list"), 6u);
}

TEST_F(Issues, OneIssueWithItsCommentsOldestFirst) {
  // Besides the order, the answer tests leniency: milestone and reactionGroups are keys the result
  // has no place for, one author is null, one date can't be read, and the login is in capitals.
  answer(
      "gh_issue_view",
      R"({"number":9,"title":"T","state":"OPEN","url":"https://github.com/o/r/issues/9","body":"B","milestone":null,)"
      R"("assignees":[{"login":"OCTO"}],"comments":[)"
      R"({"author":{"login":"b"},"body":"second","createdAt":"2024-01-02T00:00:00Z","reactionGroups":[]},)"
      R"({"author":null,"body":"first","createdAt":"2024-01-01T00:00:00Z"},)"
      R"({"author":{"login":"c"},"body":"undated","createdAt":"?"}]})");
  auto got = detail(9);
  // The streamed message is evaluated only when the assertion fails, so the std::get in it doesn't
  // throw when an issue is held.
  ASSERT_TRUE(std::holds_alternative<pi::IssueDetail>(got)) << std::get<GhError>(got).message;
  auto text = json::to_text(std::get<pi::IssueDetail>(got));
  // Sorted by time, the unreadable date counts as 0 and comes first, then 1 January, then 2
  // January. A null author becomes an empty string.
  EXPECT_NE(
      text.find(R"("assigned_to_me":true,"body":"B","comments":[{"author":"c","body":"undated","created_at_ms":0},)"
                R"({"author":"","body":"first","created_at_ms":1704067200000},)"
                R"({"author":"b","body":"second","created_at_ms":1704153600000}],"branch_name":null})"),
      std::string::npos)
      << text;

  answer("gh_issue_view", R"({"number":9,"title":"T","state":"OPEN","url":"https://github.com/o/r/pull/9"})");
  // gh shows a pull request under an issue's number without an error; the result is still marked
  // not_found.
  EXPECT_EQ(std::get<GhError>(detail(9)), (GhError{"#9 in o/r is a pull request, not an issue.", true}));
  answer("gh_issue_view", "", "GraphQL: Could not resolve to an Issue with the number of 9. (repository.issue)", 1);
  EXPECT_EQ(std::get<GhError>(detail(9)), (GhError{"Issue #9 wasn't found in o/r.", true}));
  // An answer without its url is a reading error, not a missing issue: not_found stays false and
  // the message names the field.
  answer("gh_issue_view", R"({"number":9,"title":"T","state":"OPEN"})");
  auto missing = std::get<GhError>(detail(9));
  EXPECT_FALSE(missing.not_found);
  EXPECT_NE(missing.message.find("url"), std::string::npos) << missing.message;
}

TEST_F(Issues, StatusTellsWhatIsMissingWithoutFailing) {
  auto status_of = [&](std::optional<std::string> path) {
    return run([=]() -> rt::awaitable<std::string> {
      auto op = status(path);
      auto s = co_await std::move(op);
      co_return json::to_text(s);
    });
  };
  // Without a folder there is no repository to name, and that is no problem to report: detail
  // stays null.
  EXPECT_EQ(status_of(std::nullopt), R"({"cli":"ready","login":"octo","repo":null,"detail":null})");
  EXPECT_EQ(status_of(tmp.path().native()),
            R"({"cli":"ready","login":"octo","repo":null,"detail":"This folder has no GitHub remote."})");
  // The requests above left a signed-in login in memory. It has to go before gh is removed, or the
  // status could still be answered from it.
  forget_login();
  remove_tool("gh");
  // The repository is still named because it comes from git's remote, not from gh. to_text puts
  // the quotes around the expected sentence and escapes it.
  EXPECT_EQ(status_of(folder.native()), R"({"cli":"missing","login":null,"repo":"o/r","detail":)" +
                                            json::to_text(std::string(kGhNotInstalled)) + "}");
}

}  // namespace
}  // namespace qz::github::testing
