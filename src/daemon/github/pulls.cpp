#include "daemon/github/pulls.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "core/git/forge.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "daemon/github/sign_in.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::github {

namespace {

namespace fs = std::filesystem;
namespace cg = core::git;
namespace pi = protocol::issues;
using Clock = std::chrono::steady_clock;
constexpr auto kPrTtl = std::chrono::seconds(60);

Error internal(std::string message) { return Error(ErrorKind::other, std::move(message)); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Paths that differ only in repeated or trailing separators are one folder.
std::string folder_key(const fs::path& folder) {
  std::string key;
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part.native();
  }
  return key;
}

struct PrCache {
  std::mutex mu;
  std::optional<std::map<std::string, std::pair<Clock::time_point, std::optional<PrInfo>>>> prs;
};

PrCache& prs() {
  static PrCache c;
  return c;
}

// The fresh entry for the folder: outer none on a miss.
std::optional<std::optional<PrInfo>> cached_pr(const fs::path& folder) {
  auto& c = prs();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  if (!c.prs) return std::nullopt;
  auto it = c.prs->find(folder_key(folder));
  if (it == c.prs->end() || now - it->second.first >= kPrTtl) return std::nullopt;
  return it->second.second;
}

Result<fs::path> checkout_dir(std::string_view path) {
  auto dir = cg::checkout_folder(path);
  if (auto* refused = std::get_if<cg::NotAFolder>(&dir))
    return Error(ErrorKind::invalid_params, refused->path + " isn't a folder on this machine.");
  return std::get<fs::path>(std::move(dir));
}

Result<cg::Target> target_now(const fs::path& dir) {
  auto t = cg::target(dir);
  if (auto* failed = std::get_if<cg::GitFailure>(&t)) return internal(failed->message);
  return std::get<cg::Target>(std::move(t));
}

// git work on the blocking pool; a job that does not finish is "git task failed: …".
template <class F>
rt::awaitable<std::invoke_result_t<F&>> git_job(F work) {
  using R = std::invoke_result_t<F&>;
  try {
    auto job = rt::spawn_blocking(std::move(work));
    R done = co_await std::move(job);
    co_return done;
  } catch (const std::exception& e) { co_return R{internal(std::string("git task failed: ") + e.what())}; }
}

pi::IssuePr issue_pr(const PrInfo& pr) { return {pr.number, pr.url, pr.state}; }

// Records a new request on the chat's linked issue; never fails the request.
rt::awaitable<void> record_pr(ChatsPtr chats, std::optional<std::string> session_id, PrInfo pr) {
  if (!session_id) co_return;
  auto meta = chats->table().get_session(*session_id);
  if (!meta || !meta->issue) co_return;
  pi::IssueLink link = *meta->issue;
  link.pr = issue_pr(pr);
  auto op = chats->hub().set_issue(*session_id, std::move(link));
  auto set = co_await std::move(op);
  if (!set.ok())
    log::warn("qz::github", "git: couldn't record the PR on the chat",
              {log::kv("session", *session_id), log::kv("error", set.error().to_string())});
}

// Moves every chat that records this request to its current state.
rt::awaitable<void> follow_pr(ChatsPtr chats, PrInfo pr) {
  for (const auto& meta : chats->table().list_sessions()) {
    if (!meta.issue || !meta.issue->pr || meta.issue->pr->url != pr.url || meta.issue->pr->state == pr.state) continue;
    pi::IssueLink link = *meta.issue;
    link.pr = issue_pr(pr);
    auto op = chats->hub().set_issue(meta.id, std::move(link));
    auto ignored = co_await std::move(op);
    (void)ignored;
  }
}

}  // namespace

PrInfo fold(const protocol::forge::GhPr& pr) {
  PrInfo out;
  out.number = pr.number;
  out.url = pr.url;
  out.draft = pr.is_draft;
  const std::string state = ascii_upper(pr.state);
  out.state = state == "MERGED"   ? pi::IssuePrState::merged
              : state == "CLOSED" ? pi::IssuePrState::closed
                                  : pi::IssuePrState::open;
  if (auto review = text::trim(pr.review_decision); !review.empty()) out.review = text::ascii_lower(review);
  if (pr.status_check_rollup.empty()) return out;
  out.checks = PrChecks::passing;
  for (const auto& check : pr.status_check_rollup) {
    const std::string conclusion = ascii_upper(check.conclusion), st = ascii_upper(check.state);
    if (conclusion == "ACTION_REQUIRED" || conclusion == "STARTUP_FAILURE" || conclusion == "CANCELLED" ||
        conclusion == "TIMED_OUT" || conclusion == "FAILURE" || st == "ERROR" || st == "FAILURE") {
      out.checks = PrChecks::failing;
      break;
    }
    if ((!check.status.empty() && text::ascii_lower(check.status) != "completed") || st == "PENDING" ||
        st == "EXPECTED")
      out.checks = PrChecks::pending;
  }
  return out;
}

PrInfo fold(const protocol::forge::GlabMr& mr) {
  PrInfo out;
  out.number = mr.iid;
  out.url = mr.web_url;
  out.draft = mr.draft;
  out.state = mr.state == "merged"   ? pi::IssuePrState::merged
              : mr.state == "closed" ? pi::IssuePrState::closed
                                     : pi::IssuePrState::open;
  if (mr.head_pipeline) {
    const std::string& s = mr.head_pipeline->status;
    if (s.empty() || s == "manual" || s == "skipped") out.checks = PrChecks::none;
    else if (s == "success") out.checks = PrChecks::passing;
    else if (s == "failed" || s == "canceled") out.checks = PrChecks::failing;
    else out.checks = PrChecks::pending;
  }
  return out;
}

rt::awaitable<Result<std::string>> forge_cli(cg::ForgeKind kind) {
  if (kind == cg::ForgeKind::other)
    co_return internal("This remote isn't on GitHub or GitLab, so there is no pull request to open.");
  const bool gh = kind == cg::ForgeKind::github;
  const std::string tool = gh ? "gh" : "glab";
  CliState state = CliState::missing;
  if (gh) {
    auto op = gh_cli();
    state = co_await std::move(op);
  } else {
    auto op = glab_cli();
    state = co_await std::move(op);
  }
  if (state == CliState::missing) co_return internal(tool + " isn't installed on this machine.");
  if (state == CliState::signed_out) co_return internal(tool + " isn't signed in on this machine.");
  co_return tool;
}

std::optional<std::string> tool_repo(const cg::Remote& remote) {
  if (!remote.path || !remote.host) return std::nullopt;
  if (remote.kind == cg::ForgeKind::github)
    return *remote.host == cg::kGithubHost ? *remote.path : *remote.host + "/" + *remote.path;
  if (remote.kind == cg::ForgeKind::gitlab)
    // glab reads host/group/repo as a nested group: another host is named by the project's address.
    return *remote.host == cg::kGitlabHost ? *remote.path : "https://" + *remote.host + "/" + *remote.path;
  return std::nullopt;
}

rt::awaitable<Result<std::optional<PrInfo>>> view_pr(fs::path folder, std::string tool, std::optional<std::string> repo,
                                                     std::string branch) {
  const bool gh = tool == "gh";
  std::vector<std::string> args =
      gh ? std::vector<std::string>{"pr", "view", "--json", "number,url,state,isDraft,reviewDecision,statusCheckRollup"}
         : std::vector<std::string>{"mr", "view", "-F", "json"};
  // With a repository named the tool reads no remotes, so it is told the branch; after "--" a branch name
  // never reads as an option.
  if (repo) {
    args.insert(args.begin() + 2, "--repo=" + *repo);
    args.push_back("--");
    args.push_back(std::move(branch));
  }
  auto op = run_for(tool, std::move(args), folder, limits().pr_view);
  CliResult ran = co_await std::move(op);
  if (auto* failed = std::get_if<CliError>(&ran)) {
    if (std::holds_alternative<NotInstalled>(*failed)) co_return internal(tool + " isn't installed on this machine.");
    if (std::holds_alternative<TimedOut>(*failed))
      co_return internal(tool + " didn't answer in time; check this machine's connection.");
    co_return internal(std::get<RunFailed>(*failed).message);
  }
  const auto& out = std::get<CliOutput>(ran);
  if (!out.success) {
    const std::string err = text::ascii_lower(out.stderr_text);
    if (err.find("no pull requests found") != std::string::npos ||
        err.find("no open merge request") != std::string::npos || err.find("404") != std::string::npos)
      co_return std::optional<PrInfo>();
    co_return internal(cli_failure(tool, out.stderr_text));
  }
  const std::string cant_read = tool + " answered something this gateway can't read: ";
  if (gh) {
    auto pr = json::from_text<protocol::forge::GhPr>(out.stdout_text);
    if (!pr.ok()) co_return internal(cant_read + pr.error().message());
    co_return std::optional<PrInfo>(fold(*pr));
  }
  auto mr = json::from_text<protocol::forge::GlabMr>(out.stdout_text);
  if (!mr.ok()) co_return internal(cant_read + mr.error().message());
  co_return std::optional<PrInfo>(fold(*mr));
}

std::vector<std::string> create_args(std::string_view tool, const std::optional<std::string>& repo,
                                     std::string_view title, std::string_view body, std::string_view base,
                                     std::string_view head, bool draft) {
  auto flag = [](std::string_view name, std::string_view value) {
    return "--" + std::string(name) + "=" + std::string(value);
  };
  std::vector<std::string> args;
  if (tool == "gh") {
    args = {"pr", "create", flag("title", title), flag("body", body), flag("base", base), flag("head", head)};
  } else {
    args = {"mr",
            "create",
            flag("title", title),
            flag("description", body),
            flag("target-branch", base),
            flag("source-branch", head),
            "--yes"};
  }
  if (repo) args.insert(args.begin() + 2, flag("repo", *repo));
  if (draft) args.push_back("--draft");
  return args;
}

void remember_pr(const fs::path& folder, std::optional<PrInfo> pr) {
  auto& c = prs();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  if (!c.prs) c.prs.emplace();
  std::erase_if(*c.prs, [&](const auto& entry) { return now - entry.second.first >= kPrTtl; });
  (*c.prs)[folder_key(folder)] = {now, std::move(pr)};
}

void forget_prs() {
  auto& c = prs();
  std::lock_guard lock(c.mu);
  c.prs.reset();
}

rt::awaitable<Result<GitForge>> forge(std::shared_ptr<engine::Worktrees> worktrees, std::string path,
                                      std::optional<std::string> session_id) {
  auto op = worktrees->forge_facts(std::move(path), std::move(session_id));
  auto facts = co_await std::move(op);
  if (auto* refused = std::get_if<cg::NotAFolder>(&facts))
    co_return Error(ErrorKind::invalid_params, refused->path + " isn't a folder on this machine.");
  if (auto* failed = std::get_if<cg::GitFailure>(&facts)) co_return internal(failed->message);
  const auto& f = std::get<cg::ForgeFacts>(facts);
  const auto& t = f.forge.target;
  CliState cli = CliState::missing;
  if (t.remote.kind == cg::ForgeKind::github) {
    auto check = gh_cli();
    cli = co_await std::move(check);
  } else if (t.remote.kind == cg::ForgeKind::gitlab) {
    auto check = glab_cli();
    cli = co_await std::move(check);
  }
  GitForge out;
  out.kind = t.remote.kind == cg::ForgeKind::github   ? "github"
             : t.remote.kind == cg::ForgeKind::gitlab ? "gitlab"
                                                      : "other";
  out.cli = std::string(cli_state_name(cli));
  out.compare_url = f.compare_url;
  out.repo = t.remote.path;
  out.branch = t.branch;
  out.base = t.base;
  out.upstream = f.forge.upstream;
  out.unpushed = f.forge.ahead;
  for (const auto& s : f.forge.subjects) out.commits.push_back(text::lossy_utf8(s));
  out.closes = f.closes;
  co_return out;
}

rt::awaitable<Result<PrInfo>> pr_create(ChatsPtr chats, protocol::params::GitPrCreateParams p) {
  auto dir = checkout_dir(p.path);
  if (!dir.ok()) co_return std::move(dir).error();
  const fs::path folder = *dir;
  const std::string title(text::trim(p.title));
  if (title.empty()) co_return Error(ErrorKind::invalid_params, "A pull request needs a title.");

  auto job = git_job([folder] { return target_now(folder); });
  auto found = co_await std::move(job);
  if (!found.ok()) co_return std::move(found).error();
  const auto& t = *found;
  if (!t.branch) co_return internal("HEAD is detached; check out a branch first.");
  const std::string head = *t.branch;
  std::string base = p.base && !text::trim(*p.base).empty() ? std::string(text::trim(*p.base)) : t.base;
  if (base.starts_with("origin/")) base.erase(0, 7);
  if (base.starts_with('-') || head.starts_with('-'))
    co_return Error(ErrorKind::invalid_params, "Branch names can't start with '-'.");

  auto choose = forge_cli(t.remote.kind);
  auto tool_or = co_await std::move(choose);
  if (!tool_or.ok()) co_return std::move(tool_or).error();
  const std::string tool = *tool_or;

  const std::optional<std::string> repo = tool_repo(t.remote);
  auto op = run_for(tool, create_args(tool, repo, title, p.body, base, head, p.draft), folder, limits().pr_create);
  CliResult ran = co_await std::move(op);
  if (auto* failed = std::get_if<CliError>(&ran)) {
    if (std::holds_alternative<NotInstalled>(*failed)) co_return internal(tool + " isn't installed on this machine.");
    if (std::holds_alternative<TimedOut>(*failed))
      co_return internal(tool + " didn't answer in time; check this machine's connection.");
    co_return internal(std::get<RunFailed>(*failed).message);
  }
  if (!std::get<CliOutput>(ran).success) co_return internal(cli_failure(tool, std::get<CliOutput>(ran).stderr_text));

  auto viewing = view_pr(folder, tool, repo, head);
  auto viewed = co_await std::move(viewing);
  if (!viewed.ok()) co_return std::move(viewed).error();
  auto pr = std::move(*viewed);
  remember_pr(folder, pr);
  if (!pr) co_return internal(tool + " created the pull request but can't find it for this branch.");
  auto recording = record_pr(chats, p.session_id, *pr);
  co_await std::move(recording);
  co_return *pr;
}

rt::awaitable<Result<std::optional<PrInfo>>> pr_status(ChatsPtr chats, std::string path) {
  auto dir = checkout_dir(path);
  if (!dir.ok()) co_return std::move(dir).error();
  const fs::path folder = *dir;
  std::optional<PrInfo> answer;
  if (auto hit = cached_pr(folder)) {
    answer = std::move(*hit);
  } else {
    auto job = git_job([folder] { return target_now(folder); });
    auto found = co_await std::move(job);
    if (!found.ok()) co_return std::move(found).error();
    const auto& t = *found;
    if (!t.branch || t.remote.kind == cg::ForgeKind::other) {
      remember_pr(folder, std::nullopt);
      co_return std::optional<PrInfo>();
    }
    auto choose = forge_cli(t.remote.kind);
    auto tool_or = co_await std::move(choose);
    if (!tool_or.ok()) {
      remember_pr(folder, std::nullopt);
      co_return std::optional<PrInfo>();
    }
    auto viewing = view_pr(folder, *tool_or, tool_repo(t.remote), *t.branch);
    auto viewed = co_await std::move(viewing);
    if (!viewed.ok()) co_return std::move(viewed).error();
    answer = std::move(*viewed);
    remember_pr(folder, answer);
  }
  if (answer) {
    auto following = follow_pr(chats, *answer);
    co_await std::move(following);
  }
  co_return answer;
}

}  // namespace qz::github
