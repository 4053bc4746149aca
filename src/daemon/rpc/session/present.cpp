// The client form of a chat's record, shared by the methods that answer one.

#include "daemon/rpc/session/frame.hpp"

namespace qz::rpc::session {

json::Value present(engine::Engine& engine, protocol::session::SessionMeta meta) {
  json::Value out = json::Value::object();
  out["session"] = json::to_tree(engine.chats().table().present_meta(std::move(meta)));
  return out;
}

}  // namespace qz::rpc::session
