#include "daemon/rpc/git/git.hpp"

#include <memory>

#include "daemon/engine/engine.hpp"
#include "support/text.hpp"

namespace qz::rpc::git {

namespace {

namespace cg = core::git;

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

json::Value to_json(const cg::ForgeFacts& facts) {
  const auto& f = facts.forge;
  const auto& t = f.target;
  json::Value out = json::Value::object();
  out["kind"] = json::to_tree(t.remote.kind);
  out["cli"] = facts.cli;
  out["compare_url"] = opt(facts.compare_url);
  out["repo"] = opt(t.remote.path);
  out["branch"] = opt(t.branch);
  out["base"] = t.base;
  out["upstream"] = opt(f.upstream);
  out["unpushed"] = f.ahead ? json::Value(*f.ahead) : json::Value();
  json::Value commits = json::Value::array();
  for (const auto& s : f.subjects) commits.push_back(text::lossy_utf8(s));
  out["commits"] = std::move(commits);
  out["closes"] = opt(facts.closes);
  return out;
}

Outcome not_a_folder(const cg::NotAFolder& refused) {
  return Outcome::fail(kInvalidParams, refused.path + " isn't a folder on this machine.");
}

template <class T>
Outcome answer(const cg::ForgeOutcome<T>& done) {
  if (auto* refused = std::get_if<cg::NotAFolder>(&done)) return not_a_folder(*refused);
  if (auto* failed = std::get_if<cg::GitFailure>(&done)) return Outcome(rpc_error(*failed));
  return to_json(std::get<T>(done));
}

constexpr std::string_view kNoPullRequests = "pull requests are not available on this gateway";

}  // namespace

wire::RpcError rpc_error(const cg::GitFailure& failure) {
  std::string text = failure.message;
  if (!failure.detail.empty()) text += "\n" + failure.detail;
  return {kInternal, std::move(text)};
}

rt::awaitable<Outcome> commit(EnginePtr e, pp::GitCommitParams p) {
  auto op = e->worktrees().git_commit(std::move(p.path), std::move(p.message), std::move(p.files));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> push(EnginePtr e, pp::GitPathParams p) {
  auto op = e->worktrees().git_push(std::move(p.path));
  auto done = co_await std::move(op);
  co_return answer(done);
}

rt::awaitable<Outcome> forge_facts(EnginePtr e, pp::GitPathParams p) {
  auto op = e->worktrees().forge_facts(std::move(p.path), std::move(p.session_id));
  auto facts = co_await std::move(op);
  co_return answer(facts);
}

rt::awaitable<Outcome> pr_status(EnginePtr e, pp::GitPathParams p) {
  auto op = e->worktrees().forge_checkout(std::move(p.path));
  auto dir = co_await std::move(op);
  if (auto* refused = std::get_if<cg::NotAFolder>(&dir)) co_return not_a_folder(*refused);
  co_return Outcome::fail(kInternal, std::string(kNoPullRequests));
}

rt::awaitable<Outcome> pr_create(EnginePtr e, pp::GitPrCreateParams p) {
  auto op = e->worktrees().forge_checkout(std::move(p.path));
  auto dir = co_await std::move(op);
  if (auto* refused = std::get_if<cg::NotAFolder>(&dir)) co_return not_a_folder(*refused);
  if (text::trim(p.title).empty()) co_return Outcome::fail(kInvalidParams, "A pull request needs a title.");
  co_return Outcome::fail(kInternal, std::string(kNoPullRequests));
}

}  // namespace qz::rpc::git
