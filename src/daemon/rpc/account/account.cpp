#include "daemon/rpc/account/account.hpp"

#include "daemon/account/service.hpp"
#include "support/json/json.hpp"

namespace qz::rpc::account {

namespace {

template <class T>
Outcome answer(Result<T> r) {
  if (!r.ok()) return Outcome::fail(kInternal, r.error().to_string());
  return Outcome(json::to_tree(*r));
}

}  // namespace

Outcome status(const RequestCtx&, NoParams) { return answer(qz::account::status_now()); }

rt::awaitable<Outcome> link_start(RequestCtx, protocol::params::AccountLinkStartParams p) {
  auto label = p.label;
  co_return answer(co_await qz::account::start_link(std::move(label)));
}

Outcome link_cancel(const RequestCtx&, NoParams) { return answer(qz::account::cancel_link()); }

rt::awaitable<Outcome> unlink(RequestCtx, NoParams) { co_return answer(co_await qz::account::unlink_here()); }

}  // namespace qz::rpc::account
