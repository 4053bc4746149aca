#include "daemon/rpc/capabilities/capabilities.hpp"

#include "daemon/engine/engine.hpp"

namespace qz::rpc::capabilities {

Outcome get(std::shared_ptr<engine::Engine> e, protocol::params::CapabilitiesGetParams p) {
  auto caps = e->chats().table().presented_capabilities(p.session_id);
  if (!caps.ok()) return engine_failure(caps.error());
  json::Value out = json::Value::object();
  out["capabilities"] = json::to_tree(*caps);
  return out;
}

}  // namespace qz::rpc::capabilities
