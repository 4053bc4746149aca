#pragma once
// Whether the forge tools are installed and signed in, who the GitHub user is (kept 30 s once known), and
// which GitHub repository a folder belongs to. Every tool runs through the runner; all operations are async
// and hold the login cache's mutex only to read or replace its one entry.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "daemon/github/runner.hpp"

namespace qz::github {

// GitHub's public host: `--hostname` of the stored-account lookup, its key in `hosts`, and the only host
// whose remotes name a GitHub repository.
inline constexpr std::string_view kGitHubHost = "github.com";

struct LoginNotInstalled {};
struct LoginFailed {
  std::string message;
};
struct SignedIn {
  std::string login;
};
using Login = std::variant<LoginNotInstalled, LoginFailed, SignedIn>;

enum class CliState { missing, signed_out, ready };
std::string_view cli_state_name(CliState s);

rt::awaitable<Login> login();
// Forgets the cached login (tests start from nothing).
void forget_login();
rt::awaitable<CliState> gh_cli();
rt::awaitable<CliState> glab_cli();

// owner/repo of the folder's GitHub remote ("origin" first), or why there is none.
rt::awaitable<std::variant<std::string, GhError>> repo_for(std::string folder);
// (repo, login) once gh is signed in and the folder has a GitHub remote.
rt::awaitable<std::variant<std::pair<std::string, std::string>, GhError>> ready_repo(std::string folder);

// The owner/repo a remote URL names on GitHub; none for other hosts, schemes or paths.
std::optional<std::string> github_repo_of_url(std::string_view url);

}  // namespace qz::github
