#pragma once
// Collaboration as the engine meets it: the collaboration state, built once before the engine, mints a
// chat's token at every harness launch, answers chat references, pauses and resumes a chat's reception of
// messages, dispatches for review chats, forgets a chat that left, and closes the connections to linked
// machines at exit. As an observer of the chats, a turn's end feeds the chat's queued messages in. Start-up
// reads the external participants from the database.

#include <filesystem>
#include <memory>
#include <mutex>

#include "daemon/collab/collab.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/ports.hpp"

namespace qz::core::db {
class MessageStore;
}

namespace qz::collab {

class EngineHooks : public engine::CollabPort, public engine::ChatObserver {
 public:
  // Builds the collaboration state from the data dir and attaches the database. Blocking: reads files.
  // `tools` says whether chats can be given the collaboration MCP server (`qz mcp`): without it a launch
  // would only carry a server that cannot start. `endpoint` reaches the linked machines.
  EngineHooks(const std::filesystem::path& data_dir, std::shared_ptr<core::db::MessageStore> db, bool tools,
              std::shared_ptr<peers::Endpoint> endpoint = nullptr);

  // Makes the hooks the engine's collaboration port and one of its chat observers.
  static void plug(const std::shared_ptr<EngineHooks>& hooks, engine::Ports& ports);

  bool collab_enabled() override;
  std::optional<std::string> mint_chat_token(const std::string& session_id) override;
  void revoke_chat_token(const std::string& session_id) override;
  std::shared_ptr<engine::LinkTokens> link_tokens() override { return admitted_; }
  // The collaboration state the hooks were built with.
  const std::shared_ptr<Collab>& collab() const { return collab_; }
  // Collaboration's parts, once the engine exists (the daemon's assembly gives them); held weakly, as the
  // parts hold the engine's chats, which hold these hooks. Without them dispatch is refused.
  void use_parts(std::weak_ptr<const Parts> parts);
  engine::turns::ChatReferenceAccess& chat_access() override { return *collab_; }
  rt::awaitable<void> collab_chat_gone(std::string session_id, bool deleted) override;
  // At daemon exit: the connections to linked machines close.
  rt::awaitable<void> close_peers() override;
  // The user's Stop and a collaboration cancel pause the chat's reception and fail what is queued for it
  // ("cancelled by Stop"); the user's next prompt or steer resumes it. Nothing before delivery is attached.
  rt::awaitable<void> pause_reception(std::string session_id) override;
  rt::awaitable<void> resume_reception(std::string session_id) override;
  // The user's dispatch from `caller` (a review chat): collaboration's dispatch, as the user; refused once
  // the daemon let collaboration's parts go.
  rt::awaitable<DispatchAnswer> dispatch_chat(protocol::session::SessionMeta caller,
                                              protocol::params::CollabDispatchParams request) override;

  // A turn's end kicks the chat's queue.
  void turn_ended(const std::string& session_id) override;

 private:
  const std::shared_ptr<engine::LinkTokens> admitted_ = std::make_shared<engine::LinkTokens>();
  const std::shared_ptr<Collab> collab_;
  const bool tools_;
  mutable std::mutex parts_mutex_;
  std::weak_ptr<const Parts> parts_;
};

}  // namespace qz::collab
