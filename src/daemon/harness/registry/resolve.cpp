/*
 * Turns client agent ids into a family and agent, with a stricter variant that also consults the
 * user's chats.
 */
#include "daemon/harness/registry/resolve.hpp"

#include <algorithm>
#include <string>

#include "adapters/family.hpp"

namespace qz::agent_registry {

namespace {

Error unknown(std::string_view agent_id) {
  return Error(ErrorKind::invalid_params, "unknown agent `" + std::string(agent_id) + "`");
}

}  // namespace

Result<adapters::harness::ResolvedAgent> resolve(std::string_view agent_id) {
  if (auto r = adapters::harness::resolve_agent(agent_id)) return *r;
  return unknown(agent_id);
}

std::string default_agent_id() { return adapters::harness::default_agent_id(); }

Result<adapters::harness::ResolvedAgent> resolve_set_up(std::string_view agent_id,
                                                        std::span<const protocol::session::SessionMeta> chats) {
  auto r = adapters::harness::resolve_agent(agent_id);
  if (!r) return unknown(agent_id);
  // Agents that do not run a named command need no chat to vouch for them.
  if (!adapters::family::of(r->harness).runs_named_command(r->agent)) return *r;
  const bool set_up = std::any_of(chats.begin(), chats.end(), [&](const protocol::session::SessionMeta& m) {
    // Family and agent must both match.
    return m.harness == r->harness && m.agent == r->agent;
  });
  // The same error as for an id that does not exist, so the caller cannot tell the two cases
  // apart.
  if (!set_up) return unknown(agent_id);
  return *r;
}

}  // namespace qz::agent_registry
