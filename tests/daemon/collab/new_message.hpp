#pragma once
// A message between two chats of this machine as the store takes it, for tests that queue messages by hand.

#include <functional>
#include <string>

#include "core/db/collab_store.hpp"

namespace qz::collab::testing {

// From chat `from` to chat `to`, each named by `peer`; its text, request id and hash derive from `id`.
inline core::db::collab_store::NewMessage new_message(
    const std::string& id, const std::string& from, const std::string& to,
    const std::function<protocol::events::PeerRef(const std::string&)>& peer) {
  core::db::collab_store::NewMessage m;
  m.id = id;
  m.sender_key = from;
  m.sender_ref = peer(from);
  m.sender_session = from;
  m.recipient_ref = peer(to);
  m.recipient_session = to;
  m.text = "text of " + id;
  m.request_id = "req-" + id;
  m.payload_hash = "h";
  return m;
}

}  // namespace qz::collab::testing
