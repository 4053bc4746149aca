// The forge service's work for clients (core/git/forge.hpp), each call on the blocking pool: git and the
// forge's tool run there.

#include <memory>
#include <utility>

#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace cg = core::git;

namespace {

// Parameters travel in one shared record: init-captures of a coroutine's parameters are miscompiled by
// GCC 12.
struct CommitArgs {
  std::string path;
  std::string message;
  std::optional<std::vector<std::string>> files;
};

}  // namespace

rt::awaitable<cg::ForgeOutcome<cg::Committed>> Worktrees::git_commit(std::string path, std::string message,
                                                                     std::optional<std::vector<std::string>> files) {
  // The lambda copies only the shared pointer, so the pool thread keeps the strings alive by
  // itself, whatever becomes of this coroutine's frame.
  auto args = std::make_shared<CommitArgs>(CommitArgs{std::move(path), std::move(message), std::move(files)});
  auto work = rt::spawn_blocking([args] { return cg::commit_at(args->path, args->message, args->files); });
  auto done = co_await std::move(work);
  co_return done;
}

rt::awaitable<cg::ForgeOutcome<cg::Pushed>> Worktrees::git_push(std::string path) {
  // A plain copy capture gives the pool thread its own path, independent of the coroutine's
  // parameter.
  auto work = rt::spawn_blocking([path] { return cg::push_at(path); });
  auto done = co_await std::move(work);
  co_return done;
}

rt::awaitable<cg::ForgeOutcome<cg::ForgeFacts>> Worktrees::forge_facts(std::string path,
                                                                       std::optional<std::string> session_id) {
  std::optional<protocol::issues::IssueLink> issue;
  // The issue link is copied out here, before the work moves to the pool, so the session is not
  // touched from there. A missing session id and an id the table does not know are treated alike:
  // the facts are gathered with no issue.
  if (session_id)
    if (SessionPtr session = table_->find(*session_id))
      issue = session->read_meta([](const protocol::session::SessionMeta& m) { return m.issue; });
  auto work = rt::spawn_blocking([path, issue] { return cg::facts_at(path, issue); });
  auto facts = co_await std::move(work);
  co_return facts;
}

// Both alternatives come back as values: a path that is no folder is an answer for the caller to
// handle, not an error.
rt::awaitable<std::variant<std::filesystem::path, cg::NotAFolder>> Worktrees::forge_checkout(std::string path) {
  auto work = rt::spawn_blocking([path] { return cg::checkout_folder(path); });
  auto dir = co_await std::move(work);
  co_return dir;
}

}  // namespace qz::engine
