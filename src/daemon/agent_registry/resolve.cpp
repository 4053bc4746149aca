#include "daemon/agent_registry/resolve.hpp"

#include <string>

namespace qz::agent_registry {

Result<const adapters::HarnessDef*> resolve(std::string_view agent_id) {
  if (const auto* def = adapters::agents::find(agent_id)) return def;
  return Error(ErrorKind::invalid_params, "unknown agent `" + std::string(agent_id) + "`");
}

}  // namespace qz::agent_registry
