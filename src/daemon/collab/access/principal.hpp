#pragma once
// Who a collaboration request acts for, resolved once per request from the credential it carries: a chat's
// token (the chat's agent, or an external participant), a session id (the user in that chat) or `via` (a
// chat on a linked machine whose daemon forwarded the request). Also: a participant's record by id, and a
// chat's authority (the root of its launch chain), the key of the message and launch limits.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"

namespace qz::collab::access {

using protocol::session::SessionMeta;

// What the rules read of the chats.
class Chats {
 public:
  virtual ~Chats() = default;
  // A chat the engine holds.
  virtual std::optional<SessionMeta> held(std::string_view id) const = 0;
  // The database's row of a chat (blocking: one read; none on a read error).
  virtual std::optional<SessionMeta> stored(std::string_view id) const = 0;
};

// The engine's chats and the database, as collaboration's parts hold them; `parts` outlives this.
class EngineChats final : public Chats {
 public:
  explicit EngineChats(const Parts& parts) : parts_(parts) {}
  std::optional<SessionMeta> held(std::string_view id) const override;
  std::optional<SessionMeta> stored(std::string_view id) const override;

 private:
  const Parts& parts_;
};

struct Principal {
  enum class Kind { chat, external, user, remote };
  Kind kind = Kind::user;
  SessionMeta meta;     // chat, external, user
  std::string handle;   // remote: the caller's handle
  std::string machine;  // remote: the caller's machine
};

std::variant<Principal, CollabError> principal(const Collab& collab, const Chats& chats,
                                               const std::optional<std::string>& token,
                                               const std::optional<std::string>& session_id,
                                               const std::optional<protocol::events::PeerRef>& via);

// The caller's handle text.
std::string handle_of(const Collab& collab, const Principal& p);

// A held chat, else an external participant, else an archived chat's stored row.
std::optional<SessionMeta> participant_meta(const Collab& collab, const Chats& chats, std::string_view id);
// A held chat or an external participant; never reads the database.
std::optional<SessionMeta> session_or_external(const Collab& collab, const Chats& chats, std::string_view id);

// The recorded authority of a dispatched chat, else the handle of the root of its launch chain (at most 64
// steps up; the walk stops at a parent on another machine or one no longer known).
std::string authority_of_meta(const Collab& collab, const Chats& chats, const SessionMeta& meta);
std::string authority_of(const Collab& collab, const Chats& chats, const Principal& p);

// Whether the caller may choose a dispatch's `authority` or send as `human`: the user's own connection or a
// linked machine's authenticated link may, an agent's token never.
bool may_assert_authority(const Principal& p);

}  // namespace qz::collab::access
