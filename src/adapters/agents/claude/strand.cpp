// What the chat's strand publishes for readers elsewhere (whether the harness works in the background, and
// the capabilities clients are shown), and the chat's events, which follow what they report.

#include <algorithm>

#include "adapters/agents/claude/shared.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace {

protocol::session::Capabilities capabilities_of(const Shared& sh) {
  protocol::session::Capabilities c;
  c.steer = false;
  c.rewind = c.fork = c.persist_rules = c.updated_input = c.cancel_turn = c.context_usage = c.set_model = true;
  c.model_options = sh.models.catalog().models;
  c.efforts = sh.models.efforts;
  for (const auto& o : c.model_options) c.models.push_back(o.value);
  c.collab = std::find(sh.mcp.expected.begin(), sh.mcp.expected.end(), session_spec::kCollabServerName) !=
             sh.mcp.expected.end();
  // The modes a chat can start in; no operation switches the mode of a running chat.
  c.set_mode = false;
  c.modes = {"default", "acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"};
  c.set_effort = !c.efforts.empty();
  c.set_goal = true;
  c.commands = sh.commands;
  c.commands_between_turns = true;
  return c;
}

}  // namespace

void publish(Shared& sh) {
  sh.busy.store(busy_in_background(sh));
  // The expected MCP servers are set once, before the first publish.
  if (sh.published && sh.published->first == sh.models && sh.published->second == sh.commands) return;
  sh.published.emplace(sh.models, sh.commands);
  auto caps = std::make_shared<const protocol::session::Capabilities>(capabilities_of(sh));
  std::lock_guard lock(sh.capabilities_lock);
  sh.capabilities = std::move(caps);
}

void Shared::emit(protocol::events::EventPayload&& payload, std::string_view raw) {
  publish(*this);
  events.emit(std::move(payload), RawFrame{std::string(raw)});
}

}  // namespace qz::adapters::agents::claude::adapter
