/*
 * Serves an engine that has no harness management. Both adapter calls build from whatever
 * families() answers, so overriding families() alone gives them real adapters, while the catalog
 * refresh and the runtime stop do nothing.
 */
#include "daemon/engine/neighbours/harness.hpp"

#include "adapters/agents/def.hpp"
#include "daemon/harness/registry/info.hpp"

namespace qz::engine {

std::shared_ptr<const adapters::harness::Families> HarnessPort::families() {
  // One empty, const set is made on first use and shared by later calls, so the answer is never
  // null.
  static const auto none = std::make_shared<const adapters::harness::Families>();
  return none;
}

rt::awaitable<Result<AdapterGrant>> HarnessPort::adapter_for(protocol::ids::Harness harness, EnvPairs env) {
  auto building = adapters::harness::build_runtime(harness, std::move(env), std::nullopt, families());
  auto built = co_await std::move(building);
  if (!built.ok()) co_return std::move(built).error();
  // Only the adapter goes into the grant; a build error has already returned above, so the
  // dereference is valid.
  co_return AdapterGrant{std::move(*built), nullptr};
}

rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> HarnessPort::build_runtime(
    protocol::ids::Harness harness, EnvPairs env, std::optional<adapters::RuntimeCollab> collab) {
  auto building = adapters::harness::build_runtime(harness, std::move(env), std::move(collab), families());
  auto built = co_await std::move(building);
  co_return built;
}

void HarnessPort::refresh_models(const protocol::session::SessionMeta&) {}

protocol::agents::AgentInfo HarnessPort::agent_info(std::string_view agent_id) {
  return agent_registry::info(agent_id);
}

rt::awaitable<void> HarnessPort::stop_runtimes() { co_return; }

}  // namespace qz::engine
