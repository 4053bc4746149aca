#include "daemon/engine/neighbours/collab.hpp"

namespace qz::engine {

bool CollabPort::collab_enabled() { return false; }

std::optional<std::string> CollabPort::mint_chat_token(const std::string&) { return std::nullopt; }

void CollabPort::revoke_chat_token(const std::string&) {}

std::shared_ptr<LinkTokens> CollabPort::link_tokens() { return std::make_shared<LinkTokens>(); }

turns::ChatReferenceAccess& CollabPort::chat_access() { return no_collab_; }

rt::awaitable<void> CollabPort::pause_reception(std::string) { co_return; }

rt::awaitable<void> CollabPort::resume_reception(std::string) { co_return; }

rt::awaitable<void> CollabPort::collab_chat_gone(std::string, bool) { co_return; }

rt::awaitable<CollabPort::DispatchAnswer> CollabPort::dispatch_chat(protocol::session::SessionMeta,
                                                                    protocol::params::CollabDispatchParams) {
  co_return collab::CollabError::internal("collaboration dispatch is not available in this build");
}

rt::awaitable<void> CollabPort::close_peers() { co_return; }

}  // namespace qz::engine
