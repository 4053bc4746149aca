// Pull and merge requests through the git methods: folding the tools' answers, opening one (arguments as
// vectors, whatever the title holds), the per-folder cache and following a request's state on chats.

#include <gtest/gtest.h>

#include "core/git/git_fixture.hpp"
#include "daemon/github/stand_in.hpp"
#include "daemon/rpc/rpc_fixture.hpp"
#include "support/json/json.hpp"

namespace qz::github::testing {
namespace {

using namespace std::chrono_literals;
namespace pf = protocol::forge;
namespace pi = protocol::issues;

pf::GhCheck run_check(std::string status, std::string conclusion) {
  return {std::move(status), std::move(conclusion), ""};
}
// A check carries either status and conclusion or, as here, a single state; the fields of the
// other kind stay empty, and fold has to cope with both in one list.
pf::GhCheck commit_status(std::string state) { return {"", "", std::move(state)}; }

TEST(PrFold, GhChecksStatesAndReviews) {
  struct Case {
    const char* name;
    std::vector<pf::GhCheck> checks;
    PrChecks want;
  };
  // One failure outweighs everything: the cancelled case holds a success, a queued run and a
  // cancelled run and is failing. Without a failure, one unfinished entry makes the whole pending.
  // Neutral and skipped runs count as passed, an empty list is none rather than passing, and
  // letter case doesn't matter.
  const std::vector<Case> cases = {
      {"none", {}, PrChecks::none},
      {"passing",
       {run_check("COMPLETED", "SUCCESS"), run_check("completed", "NEUTRAL"), run_check("COMPLETED", "SKIPPED")},
       PrChecks::passing},
      {"queued", {run_check("COMPLETED", "SUCCESS"), run_check("QUEUED", "")}, PrChecks::pending},
      {"cancelled",
       {run_check("COMPLETED", "SUCCESS"), run_check("QUEUED", ""), run_check("COMPLETED", "cancelled")},
       PrChecks::failing},
      {"expected", {commit_status("EXPECTED")}, PrChecks::pending},
      {"error", {commit_status("SUCCESS"), commit_status("ERROR")}, PrChecks::failing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::GhPr pr{3, "u", "OPEN", false, "", c.checks};
    EXPECT_EQ(fold(pr).checks, c.want);
  }
  // States are read in any letter case and an empty one counts as open. The review is trimmed and
  // put in lower case; an empty review becomes no value, not an empty string.
  const std::vector<std::tuple<std::string, std::string, pi::IssuePrState, std::optional<std::string>>> states = {
      {"OPEN", "", pi::IssuePrState::open, std::nullopt},
      {"merged", "APPROVED", pi::IssuePrState::merged, "approved"},
      {"Closed", "  CHANGES_REQUESTED ", pi::IssuePrState::closed, "changes_requested"},
      {"", "REVIEW_REQUIRED", pi::IssuePrState::open, "review_required"},
  };
  for (const auto& [state, review, want_state, want_review] : states) {
    // draft is true in every row, so the check below shows that it is passed through whatever the
    // state, even for a merged request.
    auto info = fold(pf::GhPr{3, "u", state, true, review, {}});
    EXPECT_EQ(info.state, want_state) << state;
    EXPECT_EQ(info.review, want_review) << review;
    EXPECT_TRUE(info.draft);
  }
  EXPECT_EQ(json::to_text(fold(pf::GhPr{3, "u", "OPEN", false, "APPROVED", {}})),
            R"({"number":3,"url":"u","state":"open","draft":false,"checks":"none","review":"approved"})");
}

TEST(PrFold, GlabStatesAndPipelines) {
  // Unlike gh's, these states are matched with their letter case, so "Merged" isn't merged. What
  // isn't recognised counts as open, as does locked.
  const std::vector<std::pair<std::string, pi::IssuePrState>> states = {{"opened", pi::IssuePrState::open},
                                                                        {"locked", pi::IssuePrState::open},
                                                                        {"merged", pi::IssuePrState::merged},
                                                                        {"Merged", pi::IssuePrState::open},
                                                                        {"closed", pi::IssuePrState::closed}};
  for (const auto& [state, want] : states) EXPECT_EQ(fold(pf::GlabMr{4, "w", state, false, std::nullopt}).state, want);
  // manual and skipped say nothing about success and give none, like a missing pipeline. Statuses
  // of a pipeline still under way, here running and created, give pending.
  const std::vector<std::pair<std::optional<std::string>, PrChecks>> pipelines = {
      {std::nullopt, PrChecks::none},  {"", PrChecks::none},           {"manual", PrChecks::none},
      {"skipped", PrChecks::none},     {"success", PrChecks::passing}, {"failed", PrChecks::failing},
      {"canceled", PrChecks::failing}, {"running", PrChecks::pending}, {"created", PrChecks::pending}};
  for (const auto& [status, want] : pipelines) {
    // Keeps two cases apart: no pipeline at all, and a pipeline whose status is empty.
    std::optional<pf::GlabPipeline> p;
    if (status) p = pf::GlabPipeline{*status};
    auto info = fold(pf::GlabMr{4, "w", "opened", true, p});
    EXPECT_EQ(info.checks, want) << status.value_or("(none)");
    // Glab's answer holds no review decision, so the field stays empty in every case.
    EXPECT_EQ(info.review, std::nullopt);
  }
}

// The repository the tools are told: bare on the public hosts (the tool's own host setting serves it), with
// its host elsewhere.
TEST(PrRepo, NamedAsTheToolsTakeIt) {
  // The .git ending is dropped and GitLab subgroups are kept, so g/sub/p stays whole. A GitLab
  // host of one's own yields a full https address, a GitHub one host/owner/repo. No name results
  // when the path has an owner alone or when the host is neither kind.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git@github.com:o/r.git", "o/r"},
      {"https://github.example.com/o/r", "github.example.com/o/r"},
      {"git@gitlab.com:g/sub/p.git", "g/sub/p"},
      {"https://gitlab.example.com/g/p.git", "https://gitlab.example.com/g/p"},
      {"https://github.com/justowner", std::nullopt},
      {"https://example.com/o/r", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(tool_repo(core::git::parse_remote(url)), want) << url;
}

class Pulls : public StandInPath, public rpc::testing::RpcTest {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    root = fs::canonical(tmp.path());
    repo = root / "repo";
    fs::create_directories(repo);
    // The empty commit is needed: without it main would be an unborn branch, checking out feature
    // would leave no main behind, and there would be no base to open a request against.
    git("init -q -b main && git commit -q --allow-empty -m init && git checkout -q -b feature");
    git("remote add origin git@github.com:o/r.git");
    answer("gh_api_user", kSignedIn);
  }
  std::string git(const std::string& args) { return qz::testing::sh_trim(repo, "git " + args); }
  // Sends one request line and parses the reply. Tests then look under "result" or "error".
  json::Value call_json(const std::string& method, const json::Value& params) {
    return json::Value::parse(line(method, params.dump()));
  }
  // Starts from a valid request with path and title; entries in extra replace or add to these.
  // Base and body are left out unless a test gives them, so the plain call also covers the
  // defaults.
  json::Value create(json::Value extra = json::Value::object()) {
    json::Value p = {{"path", repo.native()}, {"title", "Fix it"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return call_json("git.pr.create", p);
  }
  json::Value status() { return call_json("git.pr.status", {{"path", repo.native()}}); }
  // Like calls_of, but returns the arguments of the latest matching call, or an empty vector if
  // there was none.
  std::vector<std::string> last(const std::string& a1, const std::string& a2) {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.size() > 2 && c[1] == a1 && c[2] == a2) out = c;
    return out;
  }
  // Builds the whole error object, so that a comparison covers code and message at once and fails
  // on extra fields.
  static json::Value error(std::int64_t code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }
  // Gives a chat a linked issue, with or without a pull request on it. This goes through the hub
  // and not by a request, so no tool runs.
  void link_issue(const std::string& id, const std::optional<pi::IssuePr>& pr) {
    load(id);
    pi::IssueLink link{pi::IssueProvider::github, "#7", "https://github.com/o/r/issues/7", "Bug", pr};
    // A lambda can't capture a data member by its name, hence the local copy.
    auto e = engine;
    auto set = run([e, id, link]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().hub().set_issue(id, link);
      auto r = co_await std::move(op);
      co_return r;
    });
    ASSERT_TRUE(set.ok());
  }
  // No such chat, no linked issue and an issue without a request all read as no value. The state
  // comes from the session table, so it shows what was really stored.
  std::optional<pi::IssuePr> pr_of(const std::string& id) {
    auto meta = engine->chats().table().get_session(id);
    return meta && meta->issue ? meta->issue->pr : std::nullopt;
  }
  fs::path root, repo;
  // One check in progress and an empty review decision: the reply to this answer has checks
  // "pending" and review null.
  const std::string view_json =
      R"({"number":12,"url":"https://github.com/o/r/pull/12","state":"OPEN","isDraft":false,)"
      R"("reviewDecision":"","statusCheckRollup":[{"status":"IN_PROGRESS","conclusion":""}]})";
};

TEST_F(Pulls, CreatePassesEveryTextAsOneArgumentAndRecordsThePrOnTheChat) {
  link_issue("s-1", std::nullopt);
  answer("gh_pr_view", view_json);
  // Holds whatever an option parser or a shell would react to: a leading option, quotes, command
  // substitutions, a semicolon and a line break. Only the blanks at both ends may be lost.
  const std::string title = "  --repo=evil/x \"quoted\" $(touch pwned) `id`; rm -rf ~\nline two  ";
  auto got = create(
      {{"title", title}, {"body", "-b\n'$HOME'"}, {"base", " origin/main "}, {"draft", true}, {"session_id", "s-1"}});
  // The reply comes from gh pr view after the creation, not from the request: a draft was asked
  // for, but view_json says isDraft false and so does the reply.
  EXPECT_EQ(got["result"], json::Value::parse(R"({"number":12,"url":"https://github.com/o/r/pull/12","state":"open",)"
                                              R"("draft":false,"checks":"pending","review":null})"))
      << got.dump();
  // Option and text are joined by "=" into a single argument, so a title or body that starts with
  // a dash can't be taken for an option of its own. The base " origin/main " is trimmed and loses
  // the remote's name; the head is the branch checked out.
  EXPECT_EQ(last("pr", "create"),
            (std::vector<std::string>{"gh", "pr", "create", "--repo=o/r",
                                      "--title=--repo=evil/x \"quoted\" $(touch pwned) `id`; rm -rf ~\nline two",
                                      "--body=-b\n'$HOME'", "--base=main", "--head=feature", "--draft"}));
  // A shell working in the repository would have created this file while expanding the title.
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  // The chat had an issue without a request; creating with its session_id filled in number, url
  // and state.
  EXPECT_EQ(pr_of("s-1"), (pi::IssuePr{12, "https://github.com/o/r/pull/12", pi::IssuePrState::open}));
}

TEST_F(Pulls, RefusalsComeBeforeAnyToolRuns) {
  // Wrong parameters answer -32602; the repository's own state, such as a detached HEAD below,
  // answers -32000.
  EXPECT_EQ(create({{"title", " \t "}})["error"], error(-32602, "A pull request needs a title."));
  EXPECT_EQ(create({{"base", "-main"}})["error"], error(-32602, "Branch names can't start with '-'."));
  // Not even the login was asked for: the checks on the request come before it.
  EXPECT_TRUE(calls().empty());
  git("checkout -q --detach");
  EXPECT_EQ(create()["error"], error(-32000, "HEAD is detached; check out a branch first."));
  EXPECT_EQ(create({{"path", (root / "gone").native()}})["error"],
            error(-32602, (root / "gone").native() + " isn't a folder on this machine."));
  // Leaves the detached HEAD first, or that refusal would hide the one about the remote. An
  // unknown host and, below, no remote at all give the same sentence.
  git("checkout -q -b ok && git remote set-url origin https://example.com/o/r.git");
  EXPECT_EQ(create()["error"],
            error(-32000, "This remote isn't on GitHub or GitLab, so there is no pull request to open."));
  git("remote remove origin");
  EXPECT_EQ(create()["error"],
            error(-32000, "This remote isn't on GitHub or GitLab, so there is no pull request to open."));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Pulls, ToolFailuresReadAsSentences) {
  // gh counts as signed in from SetUp, but the 401 in its error output still turns the failure
  // into the sign-in sentence.
  answer("gh_pr_create", "", "HTTP 401: Bad credentials (https://api.github.com/graphql)\n", 1);
  EXPECT_EQ(create()["error"], error(-32000, "gh isn't signed in on this machine."));
  // Of several lines of error output the first that isn't blank is shown, trimmed; "more" is
  // dropped.
  answer("gh_pr_create", "", "\n  a pull request for branch \"feature\" already exists  \nmore\n", 1);
  EXPECT_EQ(create()["error"], error(-32000, "gh failed: a pull request for branch \"feature\" already exists"));
  // A short limit, so that the hanging tool is given up after 0.3 s instead of the usual time. It
  // is put back below for the calls that follow.
  limits().pr_create = 300ms;
  hang("gh_pr_create");
  EXPECT_EQ(create()["error"], error(-32000, "gh didn't answer in time; check this machine's connection."));
  limits() = {};
  fs::remove(answers / "gh_pr_create.hang");
  answer("gh_pr_create", "");
  answer("gh_pr_view", "", "no pull requests found for branch \"feature\"", 1);
  // The creation succeeded but the lookup after it found nothing, so the message says that the
  // request exists instead of calling the whole a failure to create.
  EXPECT_EQ(create()["error"], error(-32000, "gh created the pull request but can't find it for this branch."));
  // What the create found is remembered: the status asks nothing.
  const auto before = calls().size();
  EXPECT_EQ(status()["result"], json::Value::parse(R"({"pr":null})"));
  EXPECT_EQ(calls().size(), before);
}

TEST_F(Pulls, StatusIsKeptSixtySecondsAndMovesChatsToTheNewState) {
  hand_clock();
  link_issue("s-1", pi::IssuePr{12, "https://github.com/o/r/pull/12", pi::IssuePrState::open});
  // Has the url of the request but another number and state. Chats are matched by url, so this one
  // is corrected to number 12 and open; s-3, with a different url, has to stay as it is.
  link_issue("s-2", pi::IssuePr{99, "https://github.com/o/r/pull/12", pi::IssuePrState::merged});
  link_issue("s-3", pi::IssuePr{5, "https://github.com/o/r/pull/5", pi::IssuePrState::open});
  answer("gh_pr_view", view_json);
  EXPECT_EQ(status()["result"]["pr"]["state"], "open");
  EXPECT_EQ(calls_of("gh", "pr", "view"), 1u);
  EXPECT_EQ(pr_of("s-2")->state, pi::IssuePrState::open);
  EXPECT_EQ(pr_of("s-2")->number, 12u);

  auto merged = json::Value::parse(view_json);
  merged["state"] = "MERGED";
  answer("gh_pr_view", merged.dump());
  // The merged answer is already in place, but after 59 s the kept one still counts, so the state
  // is open and no further gh run happens.
  now() += 59s;
  EXPECT_EQ(status()["result"]["pr"]["state"], "open");
  EXPECT_EQ(calls_of("gh", "pr", "view"), 1u);
  // That makes sixty seconds, at which the kept answer is no longer used.
  now() += 1s;
  answer("gh_api_user", kSignedIn);
  EXPECT_EQ(status()["result"]["pr"]["state"], "merged");
  EXPECT_EQ(calls_of("gh", "pr", "view"), 2u);
  // A status request by folder is enough to move both chats with this url to merged, though
  // neither was named in it.
  EXPECT_EQ(pr_of("s-1")->state, pi::IssuePrState::merged);
  EXPECT_EQ(pr_of("s-2")->state, pi::IssuePrState::merged);
  EXPECT_EQ(pr_of("s-3")->state, pi::IssuePrState::open);
  // The branch comes after "--", so a branch name can't be read as an option.
  EXPECT_EQ(last("pr", "view"),
            (std::vector<std::string>{"gh", "pr", "view", "--repo=o/r", "--json",
                                      "number,url,state,isDraft,reviewDecision,statusCheckRollup", "--", "feature"}));
}

TEST_F(Pulls, StatusWithoutAUsableToolOrForgeIsNoPullRequest) {
  answer("gh_api_user", "", "not logged in to any hosts", 1);
  // A signed-out tool is no error for the status: it reads as no request, where create would
  // refuse.
  EXPECT_EQ(status()["result"], json::Value::parse(R"({"pr":null})"));
  // The null from above is remembered as well. Without this call the next status would return it
  // without looking at the changed remote.
  forget_prs();
  git("remote set-url origin https://example.com/o/r.git");
  EXPECT_EQ(status()["result"], json::Value::parse(R"({"pr":null})"));
  forget_prs();
  // main can be deleted because feature is checked out. With it goes the last branch to compare
  // against, and that is an error, not a null.
  git("remote set-url origin git@github.com:o/r.git && git branch -q -D main");
  EXPECT_EQ(status()["error"]["code"], -32000) << "no base branch resolves";
  EXPECT_EQ(calls_of("gh", "pr", "view"), 0u);
}

TEST_F(Pulls, GitLabThroughGlab) {
  git("remote set-url origin git@gitlab.com:g/p.git");
  answer("glab_auth_status", "");
  // The pipeline's id isn't used and mustn't disturb the reading. Its success gives checks
  // "passing", and iid becomes the number.
  answer("glab_mr_view", R"({"iid":4,"web_url":"https://gitlab.com/g/p/-/merge_requests/4","state":"opened",)"
                         R"("draft":true,"head_pipeline":{"status":"success","id":1}})");
  auto got = create({{"body", "b"}});
  EXPECT_EQ(got["result"], json::Value::parse(R"({"number":4,"url":"https://gitlab.com/g/p/-/merge_requests/4",)"
                                              R"("state":"open","draft":true,"checks":"passing","review":null})"))
      << got.dump();
  // glab has other names for the same things: description, target and source branch. --yes keeps
  // it from waiting for a confirmation nobody could give.
  EXPECT_EQ(last("mr", "create"),
            (std::vector<std::string>{"glab", "mr", "create", "--repo=g/p", "--title=Fix it", "--description=b",
                                      "--target-branch=main", "--source-branch=feature", "--yes"}));
  EXPECT_EQ(last("mr", "view"),
            (std::vector<std::string>{"glab", "mr", "view", "--repo=g/p", "-F", "json", "--", "feature"}));
  // Exit status 1 without a word of output is enough to count as signed out.
  answer("glab_auth_status", "", "", 1);
  EXPECT_EQ(create()["error"], error(-32000, "glab isn't signed in on this machine."));
}

TEST_F(Pulls, ForgeReportsTheToolState) {
  auto facts = call_json("git.forge", {{"path", repo.native()}});
  EXPECT_EQ(facts["result"]["kind"], "github");
  EXPECT_EQ(facts["result"]["cli"], "ready");
  EXPECT_EQ(facts["result"]["repo"], "o/r");
  // Drops the ready state found by the first request, so that the next one notices the missing
  // tool.
  forget_login();
  remove_tool("gh");
  EXPECT_EQ(call_json("git.forge", {{"path", repo.native()}})["result"]["cli"], "missing");
  git("remote remove origin");
  facts = call_json("git.forge", {{"path", repo.native()}});
  // Without a remote the answer still succeeds: the kind is other, the branch comes from git
  // alone, and the address to compare on is null, which is what an empty json::Value is.
  EXPECT_EQ(facts["result"]["kind"], "other");
  EXPECT_EQ(facts["result"]["cli"], "missing");
  EXPECT_EQ(facts["result"]["branch"], "feature");
  EXPECT_EQ(facts["result"]["compare_url"], json::Value());
}

}  // namespace
}  // namespace qz::github::testing
