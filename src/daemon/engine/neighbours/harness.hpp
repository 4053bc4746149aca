#pragma once
// The harnesses the engine can run: the adapter families of this build, the adapters chats and shared
// runtimes get, how clients present an agent, and the model catalogs. Default: no family is built in, so a
// bare engine never starts a harness and every family answers "the {family} adapter is not in this build".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "adapters/harness_runtime.hpp"
#include "daemon/engine/base/accounts.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "protocol/agents.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class HarnessPort {
 public:
  virtual ~HarnessPort() = default;

  // The adapter families this daemon can run. Default: none; `qz serve` gives the built-in ones.
  virtual std::shared_ptr<const adapters::harness::Families> families();
  // A chat's own (unshared) adapter for `harness`, which takes the chat's environment from its launch
  // description. Default: made from families(), without a lease.
  virtual rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness harness, EnvPairs env);
  // The adapter object of a shared runtime: for OpenCode it starts the server with `env` added and, when
  // given, the collaboration plugin. Default: made from families().
  virtual rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> build_runtime(
      protocol::ids::Harness harness, EnvPairs env, std::optional<adapters::RuntimeCollab> collab);
  // A chat was made on request: its agent's model catalog, in its folder, is refreshed in the background (the
  // client asks for the new chat's models next). Default: there is no catalog without harness management.
  virtual void refresh_models(const protocol::session::SessionMeta& chat);
  // How clients present an agent. Default: the built-in agent table.
  virtual protocol::agents::AgentInfo agent_info(std::string_view agent_id);
  // Daemon exit, after every chat's harness stopped: the shared runtimes stop. Default: none exists.
  virtual rt::awaitable<void> stop_runtimes();
};

}  // namespace qz::engine
