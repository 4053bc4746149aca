#include "daemon/rpc/capabilities.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/presentation/meta.hpp"

namespace qz::rpc::capabilities {

Outcome get(std::shared_ptr<engine::Engine> e, protocol::params::CapabilitiesGetParams p) {
  auto caps = e->chats().capabilities(p.session_id);
  if (!caps.ok()) return engine_failure(caps.error());
  model_presentation::normalize_capabilities(*caps);
  json::Value out = json::Value::object();
  out["capabilities"] = json::to_tree(*caps);
  return out;
}

}  // namespace qz::rpc::capabilities
