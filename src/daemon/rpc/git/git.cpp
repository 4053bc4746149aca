/*
 * Forwards the git methods to the engine's worktrees and to the GitHub helpers, and maps what they
 * return to replies. Commit and push end in a variant that may hold a folder refusal or a git
 * failure; the other methods end in a Result whose error goes through the engine's code table. The
 * overloads of answer pick the mapping by type.
 */
#include "daemon/rpc/git/git.hpp"

#include <memory>

#include "daemon/engine/engine.hpp"
#include "daemon/github/pulls.hpp"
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

Outcome not_a_folder(const cg::NotAFolder& refused) {
  return Outcome::fail(kInvalidParams, refused.path + " isn't a folder on this machine.");
}

// Both failure types are ruled out before std::get, which would throw on either. T needs a to_json
// overload above.
template <class T>
Outcome answer(const cg::ForgeOutcome<T>& done) {
  if (auto* refused = std::get_if<cg::NotAFolder>(&done)) return not_a_folder(*refused);
  if (auto* failed = std::get_if<cg::GitFailure>(&done)) return Outcome(rpc_error(*failed));
  return to_json(std::get<T>(done));
}

// For results that json::to_tree can turn into JSON without a hand-written mapping.
template <class T>
Outcome answer(Result<T>& done) {
  if (!done.ok()) return engine_failure(done.error());
  return json::to_tree(*done);
}

}  // namespace

// The detail goes on a line of its own: "push failed" with detail "rejected" becomes two lines,
// and an empty detail adds no line break.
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
  // Passes shared ownership, not a reference, so the worktrees object can outlive this call's use
  // of the engine.
  auto op = github::forge(e->worktrees().shared_from_this(), std::move(p.path), std::move(p.session_id));
  auto facts = co_await std::move(op);
  co_return answer(facts);
}

rt::awaitable<Outcome> pr_status(EnginePtr e, pp::GitPathParams p) {
  auto op = github::pr_status(e->chats().shared_from_this(), std::move(p.path));
  auto found = co_await std::move(op);
  if (!found.ok()) co_return engine_failure(found.error());
  json::Value out = json::Value::object();
  // The result holds an optional: a successful lookup that found no pull request answers {"pr":
  // null}, not an error.
  const auto& pr = *found;
  out["pr"] = pr ? json::to_tree(*pr) : json::Value();
  co_return out;
}

rt::awaitable<Outcome> pr_create(EnginePtr e, pp::GitPrCreateParams p) {
  auto op = github::pr_create(e->chats().shared_from_this(), std::move(p));
  auto made = co_await std::move(op);
  co_return answer(made);
}

}  // namespace qz::rpc::git
