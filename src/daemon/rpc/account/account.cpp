/*
 * Serves the account calls by passing each to the account service and shaping its result into an
 * Outcome. Each handler fetches the service from the request context and holds no state of its
 * own; starting a link and unlinking are awaited, the other two answer directly.
 */
#include "daemon/rpc/account/account.hpp"

#include "daemon/account/service.hpp"
#include "support/json/json.hpp"

namespace qz::rpc::account {

namespace {

template <class T>
Outcome answer(Result<T> r) {
  // Every service failure becomes kInternal with the error's full text, so clients can tell causes
  // apart only by the message.
  if (!r.ok()) return Outcome::fail(kInternal, r.error().to_string());
  return Outcome(json::to_tree(*r));
}

}  // namespace

Outcome status(const RequestCtx& ctx, NoParams) {
  return answer(qz::account::status_now(ctx.service<qz::account::Account>()));
}

rt::awaitable<Outcome> link_start(RequestCtx ctx, protocol::params::AccountLinkStartParams p) {
  auto label = p.label;
  auto account = ctx.service<qz::account::Account>();
  auto starting = qz::account::start_link(std::move(account), std::move(label));
  auto started = co_await std::move(starting);
  co_return answer(std::move(started));
}

Outcome link_cancel(const RequestCtx& ctx, NoParams) {
  return answer(qz::account::cancel_link(ctx.service<qz::account::Account>()));
}

rt::awaitable<Outcome> unlink(RequestCtx ctx, NoParams) {
  auto unlinking = qz::account::unlink_here(ctx.service<qz::account::Account>());
  auto status = co_await std::move(unlinking);
  co_return answer(std::move(status));
}

}  // namespace qz::rpc::account
