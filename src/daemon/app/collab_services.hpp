#pragma once
// The engine's collaboration hooks in `qz serve`: the collaboration state, built once before the engine,
// mints a chat's token at every harness launch, answers chat references, forgets a chat that left, and
// closes the connections to linked machines at exit. Start-up reads the external participants from the
// database. While there is no peer-to-peer endpoint, this daemon's pairing string names its local socket as
// a "unix:" relay (with the transport token, made when missing). Its delivery feeds queued messages into
// chats.

#include <filesystem>
#include <memory>

#include "daemon/collab/collab.hpp"
#include "daemon/engine/services/services.hpp"

namespace qz::core::db {
class Db;
}

namespace qz::app {

class CollabServices : public engine::Services {
 public:
  // Builds the collaboration state from the data dir and attaches the database. Blocking: reads files.
  // `tools` says whether chats can be given the collaboration MCP server (`qz mcp`): without it a launch
  // would only carry a server that cannot start.
  CollabServices(const std::filesystem::path& data_dir, std::shared_ptr<core::db::Db> db, bool tools);

  bool collab_enabled() override;
  std::optional<std::string> mint_chat_token(const std::string& session_id) override;
  void revoke_chat_token(const std::string& session_id) override;
  std::shared_ptr<engine::LinkTokens> link_tokens() override { return admitted_; }
  std::shared_ptr<collab::Collab> collab() override { return collab_; }
  engine::turns::ChatReferenceAccess& chat_access() override { return *collab_; }
  rt::awaitable<void> collab_chat_gone(std::string session_id, bool deleted) override;
  // At daemon exit: the connections to linked machines close.
  rt::awaitable<void> close_peers() override;
  // Delivery's hooks: a turn's end kicks the chat's queue; the user's Stop and a collaboration cancel pause
  // its reception and fail what is queued for it ("cancelled by Stop"), the user's next prompt or steer
  // resumes it. Nothing before delivery is attached.
  void delivery_kick(const std::string& session_id) override;
  void pause_reception(const std::string& session_id) override;
  void resume_reception(const std::string& session_id) override;
  // The user's dispatch from `caller` (a review chat): collaboration's dispatch, as the user.
  rt::awaitable<DispatchAnswer> dispatch_chat(protocol::session::SessionMeta caller,
                                              protocol::params::CollabDispatchParams request) override;

 private:
  const std::shared_ptr<engine::LinkTokens> admitted_ = std::make_shared<engine::LinkTokens>();
  const std::shared_ptr<collab::Collab> collab_;
  const bool tools_;
};

}  // namespace qz::app
