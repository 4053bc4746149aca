/*
 * Builds the records by which clients show agents, merging two sources: the agent table and the
 * built-in ACP registry. `info` does the merging for one id, and `for_session` and `agents_list`
 * go through it, so an agent looks the same wherever it appears. `acp_agents` reads the registry
 * alone.
 */
#include "daemon/harness/registry/info.hpp"

#include <algorithm>
#include <string>

#include "adapters/agents/def.hpp"
#include "adapters/harness.hpp"
#include "support/text.hpp"

namespace qz::agent_registry {

namespace {

std::string icon_data_url(std::string_view svg) { return "data:image/svg+xml;base64," + text::base64_encode(svg); }

// Linear search by exact id; null when the registry has no such entry.
const adapters::RegistryEntry* builtin_entry(std::string_view id) {
  for (const auto* e : adapters::agents::builtin_registry())
    if (e->id == id) return e;
  return nullptr;
}

// Words are joined without quoting, so "a" and "b c" give "a b c", which cannot be split back
// reliably.
std::string launch_words(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : " ") + std::string(w);
  return out;
}

}  // namespace

protocol::agents::AgentInfo info(std::string_view agent_id) {
  protocol::agents::AgentInfo out;
  out.id = std::string(agent_id);
  const auto* def = adapters::agents::find(agent_id);
  const auto* entry = builtin_entry(agent_id);
  // The table's name wins over the registry's. The length test keeps a bare "acp:" as its own name
  // instead of an empty one.
  if (def) out.display_name = std::string(def->display_name);
  else if (entry) out.display_name = std::string(entry->display_name);
  else if (agent_id.size() > 4 && agent_id.starts_with("acp:")) out.display_name = std::string(agent_id.substr(4));
  else out.display_name = std::string(agent_id);
  // Description and notes come only from the registry, icons and the subscription link only from
  // the table; an agent in one source lacks the other's fields.
  if (entry) {
    out.description = std::string(entry->description);
    out.notes = std::string(entry->notes);
  }
  if (def) {
    if (def->icon_light) out.icon_light = icon_data_url(*def->icon_light);
    if (def->icon_dark) out.icon_dark = icon_data_url(*def->icon_dark);
    if (def->subscription_url) out.subscription_url = std::string(*def->subscription_url);
  }
  return out;
}

protocol::agents::AgentInfo for_session(const protocol::session::SessionMeta& meta) {
  return info(adapters::harness::agent_id(meta.harness, meta.agent));
}

AgentList agents_list(std::span<const protocol::session::SessionMeta> chats) {
  // The agent a chat runs when its client names none comes first.
  const std::string first = adapters::harness::default_agent_id();
  // Placed first even if its table row is not listed, which is why the loop below skips its id.
  std::vector<protocol::agents::AgentInfo> list{info(first)};
  for (const auto* def : adapters::agents::table())
    if (def->listed && def->id != first) list.push_back(info(def->id));
  for (const auto& meta : chats) {
    const std::string id = adapters::harness::agent_id(meta.harness, meta.agent);
    // Compared with everything added so far, so several chats of one agent add a single record.
    if (std::none_of(list.begin(), list.end(), [&](const auto& a) { return a.id == id; })) list.push_back(info(id));
  }
  return AgentList{std::move(list), first};
}

std::vector<AcpAgent> acp_agents() {
  std::vector<AcpAgent> out;
  for (const auto* e : adapters::agents::builtin_registry())
    out.push_back({std::string(e->id), std::string(e->display_name), launch_words(e->launch), std::string(e->homepage),
                   std::string(e->description), std::string(e->notes)});
  return out;
}

}  // namespace qz::agent_registry
