#include "daemon/rpc/collab/settings.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/engine/engine.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

json::Value settings(RequestCtx ctx, NoParams) { return json::to_tree(ctx.engine()->collaboration().collab()->settings()); }

rt::awaitable<Outcome> set_settings(RequestCtx ctx, protocol::params::CollabSetSettingsParams p) {
  auto collab = ctx.engine()->collaboration().collab();
  auto given = std::move(p.settings);
  auto store = [collab, given] { return collab->set_settings(given); };
  auto storing = rt::spawn_blocking(std::move(store));
  auto stored = co_await std::move(storing);
  if (!stored.ok()) co_return Outcome::fail(kInternal, stored.error().to_string());
  co_return json::to_tree(*stored);
}

}  // namespace qz::rpc::collab
