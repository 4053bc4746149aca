// The client form of a chat's record, shared by the methods that answer one.

#include "daemon/presentation/meta.hpp"
#include "daemon/rpc/session/frame.hpp"

namespace qz::rpc::session {

json::Value present(engine::Engine& engine, protocol::session::SessionMeta meta) {
  std::optional<protocol::session::Capabilities> caps;
  if (auto c = engine.capabilities(meta.id); c.ok()) caps = std::move(*c);
  std::optional<presentation::WorkspaceView> view;
  if (auto ws = engine.workspace_for(meta)) view = presentation::WorkspaceView{ws->label, ws->hidden_at};
  auto& services = engine.services();
  presentation::meta(meta, caps, view, [&services](std::string_view id) { return services.agent_info(id); });
  json::Value out = json::Value::object();
  out["session"] = json::to_tree(meta);
  return out;
}

}  // namespace qz::rpc::session
