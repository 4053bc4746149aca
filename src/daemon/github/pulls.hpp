#pragma once
// Pull requests (GitHub, through `gh`) and merge requests (GitLab, through `glab`) of a checkout's branch:
// which tool serves a remote, reading the branch's request into one forge-neutral record, opening one, and
// the per-folder answer kept 60 s. Also the forge facts a client sees before it opens one. Async on the
// runner; git runs on the blocking pool; the cache's mutex is held only to look up or store.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/github/runner.hpp"
#include "support/error.hpp"
#include "protocol/forge.hpp"
#include "protocol/issues.hpp"
#include "protocol/params/git_push_update.hpp"
#include "support/json/record.hpp"

namespace qz::engine {
class Chats;
class Worktrees;
}  // namespace qz::engine
namespace qz::core::git {
enum class ForgeKind;
struct Remote;
}  // namespace qz::core::git

namespace qz::github {

enum class PrChecks { none, pending, passing, failing };
QZ_JSON_ENUM(PrChecks, none, pending, passing, failing)

// One pull or merge request as clients receive it.
struct PrInfo {
  std::uint64_t number = 0;
  std::string url;
  protocol::issues::IssuePrState state = protocol::issues::IssuePrState::open;
  bool draft = false;
  PrChecks checks = PrChecks::none;
  std::optional<std::string> review;  // GitHub's review decision, lower case
  bool operator==(const PrInfo&) const = default;
};
QZ_JSON_RECORD(PrInfo, (number, url, state, draft, checks, review))

// What `git.forge` answers: where a checkout's work would go.
struct GitForge {
  std::string kind;  // "github", "gitlab" or "other"
  std::string cli;   // "missing", "signed_out" or "ready"
  std::optional<std::string> compare_url;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::string base;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> unpushed;
  std::vector<std::string> commits;
  std::optional<std::string> closes;
  bool operator==(const GitForge&) const = default;
};
QZ_JSON_RECORD(GitForge, (kind, cli, compare_url, repo, branch, base, upstream, unpushed, commits, closes))

PrInfo fold(const protocol::forge::GhPr& pr);
PrInfo fold(const protocol::forge::GlabMr& mr);

// "gh" or "glab" once the remote's tool is installed and signed in; otherwise the refusal (other).
rt::awaitable<Result<std::string>> forge_cli(core::git::ForgeKind kind);

// The repository a remote names, as the tools' `--repo` takes it: owner/repo on the public host (so the host
// the user set for the tool, GH_HOST or GITLAB_HOST, serves it, as with the issue commands), with its host on
// any other; none when the remote names no repository.
std::optional<std::string> tool_repo(const core::git::Remote& remote);

// The request of `branch` in `repo` (none: of the branch checked out in `folder`); none when the tool says
// there is none.
rt::awaitable<Result<std::optional<PrInfo>>> view_pr(std::filesystem::path folder, std::string tool,
                                                     std::optional<std::string> repo, std::string branch);

// The arguments that open a request (flag values in one argument each, so no value reads as an option).
std::vector<std::string> create_args(std::string_view tool, const std::optional<std::string>& repo,
                                     std::string_view title, std::string_view body, std::string_view base,
                                     std::string_view head, bool draft);

// The methods' work. Each refuses a path that is no folder (invalid_params) before git runs.
// A request made or seen is recorded on the chats that link it.
using ChatsPtr = std::shared_ptr<engine::Chats>;
rt::awaitable<Result<GitForge>> forge(std::shared_ptr<engine::Worktrees> worktrees, std::string path,
                                      std::optional<std::string> session_id);
rt::awaitable<Result<PrInfo>> pr_create(ChatsPtr chats, protocol::params::GitPrCreateParams p);
rt::awaitable<Result<std::optional<PrInfo>>> pr_status(ChatsPtr chats, std::string path);

// The per-folder cache of pull requests.
void remember_pr(const std::filesystem::path& folder, std::optional<PrInfo> pr);
void forget_prs();

}  // namespace qz::github
