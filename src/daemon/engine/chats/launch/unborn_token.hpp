#pragma once
// The collaboration token a chat's launch description carries is minted before the chat exists: a creation
// that fails after it must not leave an accepted token behind for a chat nobody can see.

#include <memory>
#include <string>
#include <utility>

#include "daemon/engine/neighbours/collab.hpp"

namespace qz::engine {

class UnbornChatToken {
 public:
  UnbornChatToken(std::shared_ptr<CollabPort> collab, std::string session_id)
      : collab_(std::move(collab)), id_(std::move(session_id)) {}
  ~UnbornChatToken() {
    if (!kept_) collab_->revoke_chat_token(id_);
  }
  UnbornChatToken(const UnbornChatToken&) = delete;
  UnbornChatToken& operator=(const UnbornChatToken&) = delete;

  // The chat is installed: its token is its own now.
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<CollabPort> collab_;
  std::string id_;
  bool kept_ = false;
};

}  // namespace qz::engine
