/*
 * Turns the credential of a request into a Principal, then derives from it the caller's handle and
 * authority. Held chats come from the engine's table, external participants from Collab, and
 * archived chats from the database. The rules use the same lookups to climb launch chains, so a
 * change in which records are found here also changes who may reach or cancel a chat.
 */
#include "daemon/collab/access/principal.hpp"

#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"

namespace qz::collab::access {

namespace {
// Bounds the climb, so a cycle in the parent links can't loop forever.
constexpr int kMaxAuthoritySteps = 64;
}

std::optional<SessionMeta> EngineChats::held(std::string_view id) const {
  return parts_.chats->table().get_session(id);
}

// A read error and a missing row look the same to callers: both give none.
std::optional<SessionMeta> EngineChats::stored(std::string_view id) const {
  auto row = parts_.chats->table().stored_session(id);
  if (!row.ok() || !*row) return std::nullopt;
  return std::move(**row);
}

// The first credential present decides, in the order token, session_id, via. An unknown token is
// an error even when a valid session_id came with it; there is no falling back to the next one.
std::variant<Principal, CollabError> principal(const Collab& collab, const Chats& chats,
                                               const std::optional<std::string>& token,
                                               const std::optional<std::string>& session_id,
                                               const std::optional<protocol::events::PeerRef>& via) {
  if (token) {
    auto id = collab.chat_of_token(*token);
    if (!id) return CollabError::unknown("unknown session token (the chat was archived, or the daemon restarted)");
    auto meta = session_or_external(collab, chats, *id);
    if (!meta) return CollabError::unknown("unknown session " + *id);
    const auto kind = handles::is_external(*id) ? Principal::Kind::external : Principal::Kind::chat;
    return Principal{kind, std::move(*meta), {}, {}};
  }
  if (session_id) {
    auto meta = chats.held(*session_id);
    if (!meta) return CollabError::unknown("unknown session " + *session_id);
    return Principal{Principal::Kind::user, std::move(*meta), {}, {}};
  }
  if (via) {
    auto h = handles::Handle::parse(via->handle, collab.this_machine());
    // A `via` that names this machine is refused, so a forwarded request can't pass for a chat
    // here.
    if (h && h->machine != collab.this_machine()) return Principal{Principal::Kind::remote, {}, h->text(), h->machine};
    return CollabError::invalid_params("`via` must name a chat on the linked machine");
  }
  return CollabError::invalid_params("invalid params: `token`, `session_id` or `via` is required");
}

std::string handle_of(const Collab& collab, const Principal& p) {
  if (p.kind == Principal::Kind::remote) return p.handle;
  return collab.this_machine() + "/" + p.meta.id;
}

std::optional<SessionMeta> session_or_external(const Collab& collab, const Chats& chats, std::string_view id) {
  if (auto meta = chats.held(id)) return meta;
  return collab.external_meta(id);
}

// The stored row counts only when it is archived. A row that isn't archived, for a chat the engine
// doesn't hold, gives none.
std::optional<SessionMeta> participant_meta(const Collab& collab, const Chats& chats, std::string_view id) {
  if (auto meta = session_or_external(collab, chats, id)) return meta;
  auto row = chats.stored(id);
  if (row && row->archived) return row;
  return std::nullopt;
}

// An authority recorded anywhere on the way up wins over the root. If A launched B and B launched
// C, with nothing recorded, C's authority is A's handle; if B has a recorded authority, C gets
// that one.
std::string authority_of_meta(const Collab& collab, const Chats& chats, const SessionMeta& meta) {
  const std::string& here = collab.this_machine();
  SessionMeta current = meta;
  for (int step = 0; step < kMaxAuthoritySteps; ++step) {
    if (auto recorded = collab.dispatches().authority_of(current.id)) return *recorded;
    if (!current.parent || handles::is_external(current.id)) return here + "/" + current.id;
    const auto& parent = *current.parent;
    const std::string parent_handle = parent.machine + "/" + parent.session_id;
    if (parent.machine != here) return parent_handle;
    auto up = participant_meta(collab, chats, parent.session_id);
    // A parent that can't be found still serves as the root by its handle, so its children keep
    // sharing one authority.
    if (!up) return parent_handle;
    current = std::move(*up);
  }
  // After 64 steps the chat reached so far stands in for the root.
  return here + "/" + current.id;
}

std::string authority_of(const Collab& collab, const Chats& chats, const Principal& p) {
  if (p.kind == Principal::Kind::remote) return p.handle;
  return authority_of_meta(collab, chats, p.meta);
}

bool may_assert_authority(const Principal& p) {
  return p.kind == Principal::Kind::user || p.kind == Principal::Kind::remote;
}

}  // namespace qz::collab::access
