/*
 * Reads the collaboration settings straight from the shared object, and stores new ones in a
 * blocking job, so that the reply carries the settings the store call returned.
 */
#include "daemon/rpc/collab/settings.hpp"

#include "daemon/collab/collab.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

json::Value settings(std::shared_ptr<::qz::collab::Collab> collab, NoParams) {
  return json::to_tree(collab->settings());
}

rt::awaitable<Outcome> set_settings(std::shared_ptr<::qz::collab::Collab> collab,
                                    protocol::params::CollabSetSettingsParams p) {
  auto given = std::move(p.settings);
  // The closure shares ownership of the collab object, which therefore lives until the job ends.
  auto store = [collab, given] { return collab->set_settings(given); };
  auto storing = rt::spawn_blocking(std::move(store));
  auto stored = co_await std::move(storing);
  if (!stored.ok()) co_return Outcome::fail(kInternal, stored.error().to_string());
  co_return json::to_tree(*stored);
}

}  // namespace qz::rpc::collab
