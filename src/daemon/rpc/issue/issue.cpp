#include "daemon/rpc/issue/issue.hpp"

#include "daemon/github/issues.hpp"

namespace qz::rpc::issue {

namespace {

template <class T>
Outcome answer(const std::variant<T, github::GhError>& done) {
  if (auto* failed = std::get_if<github::GhError>(&done))
    return Outcome::fail(failed->not_found ? wire::kNotFound : wire::kInternal, failed->message);
  return json::to_tree(std::get<T>(done));
}

}  // namespace

rt::awaitable<Outcome> status(EnginePtr, pp::IssueStatusParams p) {
  auto op = github::status(std::move(p.path));
  auto found = co_await std::move(op);
  co_return Outcome(json::to_tree(found));
}

rt::awaitable<Outcome> list(EnginePtr, pp::IssueListParams p) {
  const std::uint32_t rows = p.rows();
  auto op = github::list(std::move(p.path), p.query.value_or(""), p.mine.value_or(false), rows);
  auto found = co_await std::move(op);
  co_return answer(found);
}

rt::awaitable<Outcome> get(EnginePtr, pp::IssueGetParams p) {
  auto op = github::get(std::move(p.path), p.number);
  auto found = co_await std::move(op);
  co_return answer(found);
}

}  // namespace qz::rpc::issue
