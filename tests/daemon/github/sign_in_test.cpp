// Sign-in state of the forge tools and the GitHub repository of a folder.

#include <gtest/gtest.h>

#include "core/git/git_fixture.hpp"
#include "daemon/github/stand_in.hpp"

namespace qz::github::testing {
namespace {

using namespace std::chrono_literals;

class SignIn : public StandIn {
 protected:
  Login signed_in() {
    return run([]() -> rt::awaitable<Login> {
      auto op = login();
      auto l = co_await std::move(op);
      co_return l;
    });
  }
  std::string who() {
    auto l = signed_in();
    if (auto* s = std::get_if<SignedIn>(&l)) return "in:" + s->login;
    if (auto* f = std::get_if<LoginFailed>(&l)) return "failed:" + f->message;
    return "missing";
  }
  CliState glab() {
    return run([]() -> rt::awaitable<CliState> {
      auto op = glab_cli();
      auto s = co_await std::move(op);
      co_return s;
    });
  }
  std::string repo(const std::string& folder) {
    return run([folder]() -> rt::awaitable<std::string> {
      auto op = repo_for(folder);
      auto r = co_await std::move(op);
      if (auto* name = std::get_if<std::string>(&r)) co_return "repo:" + *name;
      co_return "error:" + std::get<GhError>(r).message;
    });
  }
};

TEST_F(SignIn, TheLoginIsKeptThirtySeconds) {
  hand_clock();
  answer("gh_api_user", kSignedIn);
  EXPECT_EQ(who(), "in:octo");
  answer("gh_api_user", "", "HTTP 401: Bad credentials", 1);
  now() += 29s;
  EXPECT_EQ(who(), "in:octo");
  EXPECT_EQ(calls_of("gh", "api", "user"), 1u);
  now() += 1s;
  EXPECT_EQ(who(), "failed:" + std::string(kGhSignedOut));
  // The stale entry is not used once a run failed.
  EXPECT_EQ(who(), "failed:" + std::string(kGhSignedOut));
  EXPECT_EQ(calls_of("gh", "api", "user"), 3u);
}

TEST_F(SignIn, AFailureThatIsNoSignInPhraseFallsBackToTheStoredAccounts) {
  answer("gh_api_user", "", "error connecting to api.github.com\n", 1);
  answer("gh_auth_status",
         R"({"hosts":{"github.com":[{"login":"","active":true},{"login":"old","active":false},)"
         R"({"login":"octo","active":true,"state":"success"}],"ghe.example":[{"login":"x","active":true}]}})");
  EXPECT_EQ(who(), "in:octo");
  auto logged = calls();
  EXPECT_EQ(logged.back(),
            (std::vector<std::string>{"gh", "auth", "status", "--json", "hosts", "--hostname", "github.com"}));

  forget_login();
  answer("gh_auth_status", R"({"hosts":{"github.com":[{"login":"octo","active":false}]}})");
  EXPECT_EQ(who(), "failed:gh failed: error connecting to api.github.com");
  forget_login();
  answer("gh_auth_status", "not json", "", 0);
  EXPECT_EQ(who(), "failed:gh failed: error connecting to api.github.com");
}

// gh before 2.40 has no `--json` for its status; it is asked for the token and the user it stored.
TEST_F(SignIn, AnOlderGhIsAskedForItsStoredTokenAndUser) {
  answer("gh_api_user", "", "error connecting to api.github.com\n", 1);
  answer("gh_auth_status", "", "unknown flag: --json\n", 1);
  answer("gh_auth_token", "gho_stored\n");
  answer("gh_config_get", "octo\n");
  EXPECT_EQ(who(), "in:octo");
  auto logged = calls();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2], (std::vector<std::string>{"gh", "auth", "token", "--hostname", "github.com"}));
  EXPECT_EQ(logged.back(), (std::vector<std::string>{"gh", "config", "get", "user", "--host", "github.com"}));

  // No token stored, or none named: no stored login.
  const std::vector<std::tuple<std::string, int, std::string, int>> cases = {
      {"", 1, "octo\n", 0}, {" \n", 0, "octo\n", 0}, {"gho_stored\n", 0, "", 1}, {"gho_stored\n", 0, "\n", 0}};
  for (const auto& [token, token_code, user, user_code] : cases) {
    forget_login();
    answer("gh_auth_token", token, token_code ? "no oauth token\n" : "", token_code);
    answer("gh_config_get", user, user_code ? "could not find key \"user\"\n" : "", user_code);
    EXPECT_EQ(who(), "failed:gh failed: error connecting to api.github.com") << token << " " << user;
  }
}

TEST_F(SignIn, AnUnreadableAnswerIsNotLookedUpFurther) {
  answer("gh_api_user", "<html>");
  auto l = who();
  EXPECT_TRUE(l.starts_with("failed:gh answered something this gateway can't read: ")) << l;
  EXPECT_EQ(calls_of("gh", "auth", "status"), 0u);
}

TEST_F(SignIn, MissingHangingAndSignedOutTools) {
  limits().run = 300ms;
  hang("gh_api_user");
  EXPECT_EQ(who(), "failed:" + std::string(kGhTimedOut));
  limits() = {};
  remove_tool("gh");
  EXPECT_EQ(who(), "missing");
  answer("glab_auth_status", "Logged in", "", 1);
  EXPECT_EQ(glab(), CliState::signed_out);
  answer("glab_auth_status", "", "", 0);
  EXPECT_EQ(glab(), CliState::ready);
  remove_tool("glab");
  EXPECT_EQ(glab(), CliState::missing);
}

TEST(GitHubUrls, OnlyGitHubRemotesNameARepository) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git@github.com:Owner/Repo.git", "Owner/Repo"},
      {"https://github.com/owner/repo", "owner/repo"},
      {"ssh://git@github.com:22/owner/repo.git", "owner/repo"},
      {"https://user@GitHub.COM/owner/repo.git/", "owner/repo"},
      {"github.com:owner/repo", "owner/repo"},
      {"GIT+SSH://github.com/owner/repo", "owner/repo"},
      {"https://www.github.com/owner/repo", std::nullopt},
      {"https://github.example.com/owner/repo", std::nullopt},
      {"file://github.com/owner/repo", std::nullopt},
      {"https://github.com/owner/repo/tree/main", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
      {"git@github.com:/repo", std::nullopt},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(github_repo_of_url(url), name) << url;
}

TEST_F(SignIn, TheRepositoryOfAFolder) {
  qz::testing::isolate_git();
  const auto repo_dir = tmp.path() / "work";
  fs::create_directories(repo_dir);
  qz::testing::sh(repo_dir, "git init -q");
  EXPECT_EQ(repo(repo_dir.native()), "error:This folder has no GitHub remote.");
  qz::testing::sh(repo_dir, "git remote add origin https://gitlab.com/a/b.git && "
                            "git remote add upstream git@github.com:Second/One.git");
  EXPECT_EQ(repo(repo_dir.native()), "repo:Second/One");
  qz::testing::sh(repo_dir, "git remote add zz https://github.com/first/choice");
  qz::testing::sh(repo_dir, "git remote set-url origin https://github.com/origin/wins.git");
  EXPECT_EQ(repo(repo_dir.native()), "repo:origin/wins");
  EXPECT_EQ(repo((tmp.path() / "gone").native()),
            "error:" + (tmp.path() / "gone").native() + " isn't a folder on this machine.");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(repo("~/qz-no-such-folder"),
            "error:" + std::string(home) + "/qz-no-such-folder isn't a folder on this machine.");
}

}  // namespace
}  // namespace qz::github::testing
