/*
 * Runs git operations on a checkout for clients. Every method first passes its path through
 * checkout_dir, which gives either the folder or a finished refusal, and goes on only with a
 * folder. Commit and push hand it to their git unit and map the outcome to JSON; forge_facts also
 * asks the forge's command line tool for its sign-in state and works out the closing phrase for
 * the chat's issue.
 */
#include "daemon/rpc/git.hpp"

#include <charconv>
#include <memory>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/git_work.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fs.hpp"

namespace qz::rpc::git {

namespace {

namespace fs = std::filesystem;
namespace cg = core::git;

// A leading "~" is the home folder; anything but an existing folder is refused before git runs. Looked up
// on the blocking pool: a stat can wait on a slow file system.
rt::awaitable<std::variant<fs::path, Outcome>> checkout_dir(std::string path) {
  auto check = [path]() -> std::variant<fs::path, Outcome> {
    std::string expanded = engine::expand_tilde(path);
    std::error_code ec;
    // A text holding a NUL byte would name a shorter path to the system, where git would then run.
    if (sys::has_nul(expanded) || !fs::is_directory(expanded, ec))
      return Outcome::fail(kInvalidParams, expanded + " isn't a folder on this machine.");
    return fs::path(expanded);
  };
  auto checking = rt::spawn_blocking(std::move(check));
  auto dir = co_await std::move(checking);
  co_return dir;
}

// Folds only A to Z, whatever the locale: "Acme/App" equals "acme/app", while bytes outside ASCII
// must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts digits with at most one leading plus, as long as the value fits 64 bits: "12" and "+12"
// pass; "", "+", "12a" and "18446744073709551616" do not.
bool issue_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The forge tool's state: missing when it cannot be started, ready when it says it is signed in. It never
// prompts and gets 20 s.
std::string cli_state(cg::ForgeKind kind) {
  // No tool is known for other forges, so nothing is started.
  if (kind == cg::ForgeKind::other) return "missing";
  sys::Command cmd{kind == cg::ForgeKind::github ? "gh" : "glab",
                   {"auth", "status"},
                   {},
                   {{"GH_PROMPT_DISABLED", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"NO_COLOR", "1"}},
                   true};
  sys::RunLimits limits;
  limits.deadline = std::chrono::seconds(20);
  limits.drain_after_exit = std::chrono::seconds(1);
  auto ran = sys::run_command(cmd, std::nullopt, limits);
  // A run that gives no result counts as a missing tool; one that ends without success counts as
  // signed out.
  if (!ran.ok()) return "missing";
  return ran->success() ? "ready" : "signed_out";
}

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value to_json(const cg::Committed& c) {
  json::Value v = json::Value::object();
  v["head"] = c.head;
  v["branch"] = opt(c.branch);
  return v;
}

json::Value to_json(const cg::Pushed& p) {
  json::Value v = json::Value::object();
  v["remote"] = p.remote;
  v["branch"] = p.branch;
  v["upstream"] = p.upstream;
  return v;
}

// Needs a to_json overload for T. The failure is tested first, because std::get throws when the
// variant holds the other type.
template <class T>
Outcome git_answer(cg::GitOutcome<T> outcome) {
  if (auto* failure = std::get_if<cg::GitFailure>(&outcome)) return Outcome(rpc_error(*failure));
  return to_json(std::get<T>(outcome));
}

}  // namespace

// Linear issues are closed by key alone. For other providers the URL is preferred, since it names
// the repository, and the key is the fallback.
std::optional<std::string> closes(const protocol::issues::IssueLink& link, const std::optional<std::string>& repo) {
  const std::string key(text::trim(link.key));
  if (link.provider == protocol::issues::IssueProvider::linear) {
    if (key.empty()) return std::nullopt;
    return "Closes " + key;
  }
  std::string_view url = link.url;
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = url.find('/', start);
    parts.push_back(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Further parts after the number are ignored, but "12?x" is not a number and falls through to
  // the key.
  if (parts.size() >= 5 && parts[3] == "issues" && issue_number(parts[4])) {
    const std::string issue_repo = std::string(parts[1]) + "/" + std::string(parts[2]);
    // With the checkout at "Acme/App", or at no known path, the example gives "Closes #12"; with
    // it at "acme/web" it gives "Closes acme/app#12".
    if (!repo || ascii_iequal(*repo, issue_repo)) return "Closes #" + std::string(parts[4]);
    return "Closes " + issue_repo + "#" + std::string(parts[4]);
  }
  // A key such as "#12" names no repository, so the short form is used without comparing; any
  // other key gives no phrase.
  if (key.starts_with('#')) return "Closes #" + key.substr(1);
  return std::nullopt;
}

rt::awaitable<Outcome> commit(EnginePtr, pp::GitCommitParams p) {
  auto looking = checkout_dir(p.path);
  auto dir = co_await std::move(looking);
  // The refusal is already a complete outcome and is returned as it is; std::get below relies on
  // this check.
  if (auto* refused = std::get_if<Outcome>(&dir)) co_return std::move(*refused);
  auto op = commit_unit(std::get<fs::path>(dir), std::move(p.message), std::move(p.files));
  auto done = co_await std::move(op);
  co_return git_answer(std::move(done));
}

rt::awaitable<Outcome> push(EnginePtr, pp::GitPathParams p) {
  auto looking = checkout_dir(p.path);
  auto dir = co_await std::move(looking);
  if (auto* refused = std::get_if<Outcome>(&dir)) co_return std::move(*refused);
  auto op = push_unit(std::get<fs::path>(dir));
  auto done = co_await std::move(op);
  co_return git_answer(std::move(done));
}

rt::awaitable<Outcome> forge_facts(EnginePtr e, pp::GitPathParams p) {
  auto looking = checkout_dir(p.path);
  auto dir = co_await std::move(looking);
  if (auto* refused = std::get_if<Outcome>(&dir)) co_return std::move(*refused);
  auto op = forge_unit(std::get<fs::path>(dir));
  auto facts = co_await std::move(op);
  if (auto* refused = std::get_if<wire::RpcError>(&facts)) co_return Outcome(std::move(*refused));
  // Shared between this coroutine and the job below, which reads the remote's kind from another
  // thread. Nothing changes it after this point.
  auto forge = std::make_shared<Forge>(std::get<Forge>(std::move(facts)));
  // The tool may take up to its whole deadline, so it must not hold a request thread.
  auto checking = rt::spawn_blocking([forge] { return cli_state(forge->target.remote.kind); });
  std::string cli = co_await std::move(checking);

  std::optional<std::string> closing;
  // The issue is optional: an unknown session or a chat without a linked issue leaves "closes"
  // null and does not fail the request.
  if (p.session_id)
    if (auto meta = e->chats().get_session(*p.session_id); meta && meta->issue)
      closing = closes(*meta->issue, forge->target.remote.path);
  const auto& t = forge->target;
  std::optional<std::string> compare;
  // A compare link needs a branch to compare, so without one it stays null.
  if (t.branch) compare = cg::compare_url(t.remote, t.base, *t.branch);
  json::Value out = json::Value::object();
  out["kind"] = json::to_tree(t.remote.kind);
  out["cli"] = cli;
  out["compare_url"] = opt(compare);
  out["repo"] = opt(t.remote.path);
  out["branch"] = opt(t.branch);
  out["base"] = t.base;
  out["upstream"] = opt(forge->upstream);
  // Null means the count is not known, which differs from 0, nothing to push.
  out["unpushed"] = forge->ahead ? json::Value(*forge->ahead) : json::Value();
  json::Value commits = json::Value::array();
  // Commit subjects can hold any bytes, while JSON text must be valid UTF-8.
  for (const auto& s : forge->subjects) commits.push_back(text::lossy_utf8(s));
  out["commits"] = std::move(commits);
  out["closes"] = opt(closing);
  co_return out;
}

rt::awaitable<Outcome> pr_status(EnginePtr, pp::GitPathParams p) {
  auto looking = checkout_dir(p.path);
  auto dir = co_await std::move(looking);
  // The folder is checked even here, so a bad path gets the same -32602 as in the other methods.
  if (auto* refused = std::get_if<Outcome>(&dir)) co_return std::move(*refused);
  co_return Outcome::fail(kInternal, "pull requests are not available on this gateway");
}

rt::awaitable<Outcome> pr_create(EnginePtr, pp::GitPrCreateParams p) {
  auto looking = checkout_dir(p.path);
  auto dir = co_await std::move(looking);
  if (auto* refused = std::get_if<Outcome>(&dir)) co_return std::move(*refused);
  // A title of nothing but whitespace counts as empty. This is tested after the folder, so a bad
  // path is reported first.
  if (text::trim(p.title).empty()) co_return Outcome::fail(kInvalidParams, "A pull request needs a title.");
  co_return Outcome::fail(kInternal, "pull requests are not available on this gateway");
}

}  // namespace qz::rpc::git
