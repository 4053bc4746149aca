#include "daemon/rpc/git_work.hpp"

#include <memory>

#include "core/worktree/checkout.hpp"
#include "support/rt/task.hpp"

namespace qz::rpc::git {

namespace fs = std::filesystem;
namespace cg = core::git;

RpcOutcome<Target> target(const fs::path& dir) {
  Target t;
  if (auto name = cg::remote_name(dir))
    if (auto url = cg::remote_url(dir, *name)) t.remote = cg::parse_remote(*url);
  auto base = core::checkout::resolve_base(dir, std::nullopt);
  if (!base.ok()) return wire::RpcError{-32000, base.error().to_string()};
  t.base = std::move(base->first);
  t.branch = cg::current_branch(dir);
  return t;
}

RpcOutcome<Forge> forge(const fs::path& dir) {
  auto t = target(dir);
  if (auto* e = std::get_if<wire::RpcError>(&t)) return std::move(*e);
  Forge out{std::get<Target>(std::move(t)), cg::upstream(dir), std::nullopt, {}};
  if (out.upstream) out.ahead = cg::ahead_of(dir, *out.upstream);
  out.subjects = cg::subjects_since(dir, out.target.base);
  return out;
}

wire::RpcError rpc_error(const cg::GitFailure& failure) {
  std::string text = failure.message;
  if (!failure.detail.empty()) text += "\n" + failure.detail;
  return {-32000, std::move(text)};
}

// Parameters travel in one shared record: init-captures of a coroutine's parameters are miscompiled by
// GCC 12.
namespace {
struct CommitArgs {
  fs::path dir;
  std::string message;
  std::optional<std::vector<std::string>> files;
};
}  // namespace

rt::awaitable<RpcOutcome<Forge>> forge_unit(fs::path dir) {
  auto d = std::make_shared<fs::path>(std::move(dir));
  auto work = rt::spawn_blocking([d] { return forge(*d); });
  co_return co_await std::move(work);
}

rt::awaitable<RpcOutcome<Target>> pr_create_unit(fs::path dir) {
  auto d = std::make_shared<fs::path>(std::move(dir));
  auto work = rt::spawn_blocking([d] { return target(*d); });
  co_return co_await std::move(work);
}

rt::awaitable<cg::GitOutcome<cg::Committed>> commit_unit(fs::path dir, std::string message,
                                                         std::optional<std::vector<std::string>> files) {
  auto args = std::make_shared<CommitArgs>(CommitArgs{std::move(dir), std::move(message), std::move(files)});
  auto work = rt::spawn_blocking([args] { return cg::commit(args->dir, args->message, args->files); });
  co_return co_await std::move(work);
}

rt::awaitable<cg::GitOutcome<cg::Pushed>> push_unit(fs::path dir) {
  auto d = std::make_shared<fs::path>(std::move(dir));
  auto work = rt::spawn_blocking([d] { return cg::push(*d); });
  co_return co_await std::move(work);
}

}  // namespace qz::rpc::git
