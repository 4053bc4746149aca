/*
 * Checks how a remote's address is parsed, how a compare link is built from the result, and what
 * is read from a live repository. The first tests are plain calls that need no repository. The
 * RemoteQueries tests run on the temp repository from GitTest and change it step by step with git,
 * so their statements depend on their order. An unusable address, name or base is expected to come
 * back as an empty value, not as an error.
 */
#include "core/git/remote.hpp"

#include "core/git/git_fixture.hpp"

namespace {

using namespace qz::core::git;
using qz::testing::sh;

// One row of the table below. host and path are optional so that a row can expect a host without a
// path.
struct AddressCase {
  const char* address;
  std::optional<std::string> host;
  std::optional<std::string> path;
  ForgeKind kind;
};

TEST(ParseRemote, AddressForms) {
  const AddressCase cases[] = {
      {"git@github.com:owner/repo.git", "github.com", "owner/repo", ForgeKind::github},
      {"git@github.com:owner/repo", "github.com", "owner/repo", ForgeKind::github},
      {"https://user@github.com:8443/owner/repo.git/", "github.com", "owner/repo", ForgeKind::github},
      {"https://github.com/owner/repo", "github.com", "owner/repo", ForgeKind::github},
      {"HTTPS://GitHub.COM/Owner/Repo.git", "github.com", "Owner/Repo", ForgeKind::github},
      {"ssh://git@github.com/owner/repo.git", "github.com", "owner/repo", ForgeKind::github},
      {"ssh://git@ssh.github.com:443/owner/repo.git", "ssh.github.com", "owner/repo", ForgeKind::github},
      {"git+ssh://git@github.example.org/owner/repo", "github.example.org", "owner/repo", ForgeKind::github},
      {"git://github.com/owner/repo.git", "github.com", "owner/repo", ForgeKind::github},
      {"  http://a:b@gitlab.com/group/sub/repo.git  ", "gitlab.com", "group/sub/repo", ForgeKind::gitlab},
      {"git@gitlab.com:group/sub/repo.git", "gitlab.com", "group/sub/repo", ForgeKind::gitlab},
      {"https://gitlab.corp.example:8080/team/app", "gitlab.corp.example", "team/app", ForgeKind::gitlab},
      {"ssh://git@code.gitlab.com:2222/team/app.git", "code.gitlab.com", "team/app", ForgeKind::gitlab},
      {"git@git.example.org:team/app.git", "git.example.org", "team/app", ForgeKind::other},
      {"https://mygithub.com/owner/repo", "mygithub.com", "owner/repo", ForgeKind::other},
      {"https://githubx.com/owner/repo", "githubx.com", "owner/repo", ForgeKind::other},
      // One level: the host and kind stay, there is no path.
      {"git@github.com:repo.git", "github.com", std::nullopt, ForgeKind::github},
      {"https://github.com/repo/", "github.com", std::nullopt, ForgeKind::github},
      // ".git" goes only once, only after the slashes, and only in lower case.
      {"https://github.com/o/r.git.git", "github.com", "o/r.git", ForgeKind::github},
      {"https://github.com/o/r.GIT", "github.com", "o/r.GIT", ForgeKind::github},
  };
  for (const auto& c : cases) {
    Remote r = parse_remote(c.address);
    EXPECT_EQ(r.host, c.host) << c.address;
    EXPECT_EQ(r.path, c.path) << c.address;
    EXPECT_EQ(r.kind, c.kind) << c.address;
  }
}

TEST(ParseRemote, LocalAndUnknownFormsAreTheEmptyRemote) {
  for (const char* address :
       {"file:///srv/git/repo.git", "/srv/git/repo.git", "./repo", "../repo", "~/repo.git", "repo", "", "   ",
        "ftp://host/o/r", "https://github.com", "https:///o/r", "@:o/r", ":o/r"}) {
    EXPECT_EQ(parse_remote(address), Remote{}) << address;
  }
}

TEST(CompareUrl, LinksPerForge) {
  const Remote gh{"github.com", "owner/repo", ForgeKind::github};
  const Remote gl{"gitlab.example.com", "group/sub/app", ForgeKind::gitlab};
  EXPECT_EQ(compare_url(gh, "origin/main", "feature"), "https://github.com/owner/repo/compare/main...feature?expand=1");
  EXPECT_EQ(compare_url(gh, "main", "feat/x"), "https://github.com/owner/repo/compare/main...feat/x?expand=1");
  // Only "origin/" counts as a remote's prefix; "upstream/main" stays whole. It is also taken off
  // just once, so "origin/origin/main" below becomes "origin/main".
  EXPECT_EQ(compare_url(gh, "upstream/main", "f"), "https://github.com/owner/repo/compare/upstream/main...f?expand=1");
  EXPECT_EQ(compare_url(gh, "origin/origin/main", "f"),
            "https://github.com/owner/repo/compare/origin/main...f?expand=1");
  EXPECT_EQ(compare_url(gl, "origin/main", "feature"),
            "https://gitlab.example.com/group/sub/app/-/merge_requests/new?merge_request[source_branch]=feature"
            "&merge_request[target_branch]=main");
  // Characters that would end or split the link's path or query are encoded; "/" stays.
  EXPECT_EQ(compare_url(gh, "main", "fix#12"), "https://github.com/owner/repo/compare/main...fix%2312?expand=1");
  // Left raw, the "&" would end the source branch at "feat" and start another parameter. Here "&"
  // gives %26, "=" %3D, the space %20, "?" %3F and "%" %25.
  EXPECT_EQ(compare_url(gl, "rel/1.0", "feat&x=1 ?%"),
            "https://gitlab.example.com/group/sub/app/-/merge_requests/new?merge_request[source_branch]="
            "feat%26x%3D1%20%3F%25&merge_request[target_branch]=rel/1.0");
  // Encoding goes byte by byte: U+00E9 is the two bytes C3 A9 in UTF-8, hence %C3%A9.
  EXPECT_EQ(compare_url(gh, "main", "caf\u00e9"), "https://github.com/owner/repo/compare/main...caf%C3%A9?expand=1");
  EXPECT_EQ(compare_url({"git.example.org", "o/r", ForgeKind::other}, "main", "f"), std::nullopt);
  // A known forge is not enough: this remote has a host and a kind but no path to link to.
  EXPECT_EQ(compare_url(parse_remote("git@github.com:repo.git"), "main", "f"), std::nullopt);
  EXPECT_EQ(compare_url({}, "main", "f"), std::nullopt);
}

class RemoteQueries : public qz::testing::GitTest {};

// A sole remote is chosen whatever its name. With several, only "origin" settles it: upstream and
// fork together give no answer until origin is added.
TEST_F(RemoteQueries, RemoteNameChoice) {
  EXPECT_EQ(remote_name(repo), std::nullopt);
  // Adding a remote only records its address, so these hosts are never contacted.
  git("remote add upstream https://example.org/a/b.git");
  EXPECT_EQ(remote_name(repo), "upstream");
  git("remote add fork https://example.org/c/d.git");
  EXPECT_EQ(remote_name(repo), std::nullopt);
  git("remote add origin git@github.com:o/r.git");
  EXPECT_EQ(remote_name(repo), "origin");
  EXPECT_EQ(remote_url(repo, "origin"), "git@github.com:o/r.git");
  EXPECT_EQ(remote_url(repo, "missing"), std::nullopt);
  EXPECT_EQ(remote_name(tmp.path()), std::nullopt);  // not a repository
}

TEST_F(RemoteQueries, HyphenNamesAndBasesNeverReachGit) {
  // Names and bases that git could take for options are refused before git runs.
  git("remote add origin https://example.org/a/b.git");
  EXPECT_EQ(remote_url(repo, "--help"), std::nullopt);
  EXPECT_EQ(remote_url(repo, "-v"), std::nullopt);
  // "--all" is a real option of git's revision commands, so passed on it could select commits
  // instead of failing.
  EXPECT_EQ(ahead_of(repo, "--all"), std::nullopt);
  EXPECT_TRUE(subjects_since(repo, "--all").empty());
}

TEST_F(RemoteQueries, BranchUpstreamAheadAndSubjects) {
  EXPECT_EQ(current_branch(repo), "main");
  EXPECT_EQ(upstream(repo), std::nullopt);

  auto bare = tmp.path() / "remote.git";
  sh(tmp.path(), "git init -q --bare remote.git");
  git("remote add origin file://" + bare.native());
  // -u records origin/main as main's upstream, and the push creates the local origin/main ref that
  // the counts below start from.
  git("push -q -u origin main");
  EXPECT_EQ(upstream(repo), "origin/main");
  EXPECT_EQ(ahead_of(repo, "origin/main"), 0u);
  EXPECT_TRUE(subjects_since(repo, "origin/main").empty());

  git("checkout -q -b feature");
  git("commit -q --allow-empty -m first");
  git("commit -q --allow-empty --allow-empty-message -m ''");
  git("commit -q --allow-empty -m '  third  '");
  EXPECT_EQ(current_branch(repo), "feature");
  EXPECT_EQ(ahead_of(repo, "origin/main"), 3u);
  // nullopt keeps an unknown base apart from a count of 0. subjects_since makes no such
  // difference: both give an empty list.
  EXPECT_EQ(ahead_of(repo, "no-such-base"), std::nullopt);
  // Oldest first, the reverse of git log. The commit without a message counts towards the 3 above
  // but gives no subject, and the spaces around "third" are gone.
  EXPECT_EQ(subjects_since(repo, "main"), (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(subjects_since(repo, "no-such-base").empty());

  git("checkout -q --detach");
  EXPECT_EQ(current_branch(repo), std::nullopt);
  // An upstream belongs to a branch, so a detached HEAD has none although origin/main still
  // exists.
  EXPECT_EQ(upstream(repo), std::nullopt);
  EXPECT_EQ(current_branch(tmp.path()), std::nullopt);
}

}  // namespace
