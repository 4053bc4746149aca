#pragma once
// One chat as the collaboration feature shows it, and what the asking caller may do with it. Exchanged
// between the user's machines: a status read from a linked machine's answer skips keys it does not know,
// and a status can be made from its nine required members alone.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/collab_history.hpp"
#include "protocol/ids.hpp"
#include "protocol/refs.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::collab {

// All three are required when the object is given.
struct CollabOps {
  bool read = false;     // the status and the conversation
  bool message = false;  // may send it messages
  bool control = false;  // may cancel or stop it
  bool operator==(const CollabOps&) const = default;
};
QZ_JSON_RECORD(CollabOps, (read, message, control))

// The participant of an absent `participant`: a chat of a daemon.
inline std::string default_participant() { return "chat"; }
// An agent outside Quillory attached to the collaboration feature.
inline constexpr std::string_view kParticipantExternal = "external";
// The `transcript` of an outside participant, whose conversation the daemon does not have.
inline constexpr std::string_view kExternalTranscript =
    "(an agent outside Quillory: only its Quillory messages are visible; use view: \"messages\")";

struct CollabStatus {
  std::string handle;      // machine id, "/", session id; opaque to callers
  std::string session_id;  // "ext-" and the name for an outside participant
  std::string agent_id;
  std::string title;
  std::string machine;
  std::string machine_name;
  ids::SessionState state = ids::SessionState::idle;
  std::uint32_t pending_approvals = 0;
  bool archived = false;
  std::optional<std::string> last_message;  // none unless the chat is loaded on its machine
  std::optional<std::string> branch;
  std::optional<std::string> workspace_path;  // none for an outside participant
  std::optional<session::ParentRef> parent;
  std::optional<std::string> transcript;  // only in an answer that asked for it
  std::string participant = default_participant();
  CollabOps ops;
  bool reception_paused = false;
  bool collab_tools = false;  // true in every status the daemon builds for its own chats
  std::optional<std::uint64_t> last_activity_ms;
  std::optional<CollabHistoryPage> messages;  // only in an answer that asked for messages
  bool operator==(const CollabStatus&) const = default;
};
QZ_JSON_RECORD(
    CollabStatus,
    (handle, session_id, agent_id, title, machine, machine_name, state, pending_approvals, archived, last_message,
     branch, workspace_path, parent, transcript, participant, ops, reception_paused, collab_tools, last_activity_ms,
     messages),
    .defaulted("participant", "ops", "reception_paused", "collab_tools").omit_if_none("transcript", "messages"))

// The status of a watched chat that cannot be read: its handle, session id and machine, everything else
// empty or at its reading default.
CollabStatus minimal_status(std::string handle, std::string session_id, std::string machine);

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabOps)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabStatus)
