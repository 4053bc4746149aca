#pragma once
// What the engine asks of collaboration: tokens for the chats it launches, the links to the user's other
// machines, chat references, the reception of messages between chats, dispatch for review chats and the
// end of a chat. Default: collaboration is not in this build, so it is off, nothing is minted, linked,
// queued or paused, and dispatch is refused.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/engine/base/chat_references.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class CollabPort {
 public:
  virtual ~CollabPort() = default;

  // Whether chats get the collaboration tools.
  virtual bool collab_enabled();
  // A new token for the chat that revokes its earlier ones; none when no token can be made. Asked only while
  // collaboration is on.
  virtual std::optional<std::string> mint_chat_token(const std::string& session_id);
  // The chat whose launch minted a token never came to exist: its token stops being accepted.
  virtual void revoke_chat_token(const std::string& session_id);
  // The links' token lookup the connection layer admits linked machines by; the engine keeps it for its
  // life. Default: an empty one (no machine is linked).
  virtual std::shared_ptr<LinkTokens> link_tokens();
  // The collaboration state chat references read and grant.
  virtual turns::ChatReferenceAccess& chat_access();

  // The user stopped the chat (or a collaboration cancel did): its reception of collaboration messages
  // pauses until the next prompt or steer, and the messages queued for it fail. Done, stored and told
  // when it returns.
  virtual rt::awaitable<void> pause_reception(std::string session_id);
  // The user prompted or steered the chat: a paused reception resumes. Stored and told when it returns;
  // the queued messages follow in the background.
  virtual rt::awaitable<void> resume_reception(std::string session_id);

  // The chat left for good (archived, or deleted when `deleted`): its queued collaboration messages fail and
  // its collaboration state, read grants and dispatch entry go.
  virtual rt::awaitable<void> collab_chat_gone(std::string session_id, bool deleted);
  // Starts a new chat for the user acting from `caller` (the chat named in `request.session_id`), as
  // collaboration's dispatch does: the chat it started with its status, or its refusal.
  using DispatchAnswer = Result<protocol::collab::CollabDispatched, collab::CollabError>;
  virtual rt::awaitable<DispatchAnswer> dispatch_chat(protocol::session::SessionMeta caller,
                                                      protocol::params::CollabDispatchParams request);
  // Daemon exit, after the shared runtimes stopped: the connections to linked machines close.
  virtual rt::awaitable<void> close_peers();

 private:
  turns::CollabUnavailable no_collab_;
};

}  // namespace qz::engine
