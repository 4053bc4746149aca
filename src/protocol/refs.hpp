#pragma once
// How collaboration traffic names a participating chat and the chat that started another.

#include <string>

#include "support/json/json.hpp"

namespace qz::protocol {

namespace events {

// A participant of a message between chats; `handle` is machine id, "/", session id.
struct PeerRef {
  std::string handle;
  std::string agent_id;
  std::string title;
  std::string machine_name;
  bool operator==(const PeerRef&) const = default;
};
QZ_JSON_RECORD(PeerRef, (handle, agent_id, title, machine_name))

}  // namespace events

namespace session {

// The chat that started another chat.
struct ParentRef {
  std::string machine;
  std::string machine_name;
  std::string session_id;
  std::string agent_id;
  std::string title;
  bool operator==(const ParentRef&) const = default;
};
QZ_JSON_RECORD(ParentRef, (machine, machine_name, session_id, agent_id, title))

}  // namespace session

}  // namespace qz::protocol

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::events::PeerRef)
QZ_JSON_SHARED_CODECS(qz::protocol::session::ParentRef)
