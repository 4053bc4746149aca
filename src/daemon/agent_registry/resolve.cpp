/*
 * Passes the id to the harness lookup and turns an empty result into an error that quotes the id.
 */
#include "daemon/agent_registry/resolve.hpp"

#include <string>

namespace qz::agent_registry {

Result<adapters::harness::ResolvedAgent> resolve(std::string_view agent_id) {
  if (auto r = adapters::harness::resolve_agent(agent_id)) return *r;
  return Error(ErrorKind::invalid_params, "unknown agent `" + std::string(agent_id) + "`");
}

}  // namespace qz::agent_registry
