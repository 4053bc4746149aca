#pragma once
// The answers of `collab.children_of`, `collab.chats`, `collab.agents`, `collab.whoami`, `collab.dispatch`,
// `collab.cancel` and `collab.wait`: a chat's children on one machine, pages of chats, agent rows, the
// caller's identity, the chat a dispatch started, a cancel's outcome and the events of a long-poll wait.
// Children, pages, agent rows, dispatches and cancels are read back from linked machines' answers;
// identities and wait events are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/collab_history.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/receipt.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::collab {

// The answer of `collab.children_of`: the chats of one machine launched by a chat.
struct CollabChildren {
  std::vector<CollabStatus> children;
  bool operator==(const CollabChildren&) const = default;
};
QZ_JSON_RECORD(CollabChildren, (children))

// A linked machine whose rows are missing, and why.
struct CollabUnreachable {
  std::string machine;
  std::string machine_name;
  std::string reason;
  bool operator==(const CollabUnreachable&) const = default;
};
QZ_JSON_RECORD(CollabUnreachable, (machine, machine_name, reason))

// Reasons of an unreachable machine.
inline constexpr std::string_view kNoAnswerInTime = "didn't answer in time";
inline std::string unreadable_answer(std::string_view reader_message) {
  return "unreadable answer: " + std::string(reader_message);
}

struct CollabChatsPage {
  std::optional<CollabStatus> self;  // the caller's own chat; none when the caller is not a chat
  std::vector<CollabStatus> chats;   // most recent activity first
  std::optional<std::string> next_cursor;
  bool partial = false;  // exactly when `unreachable` is not empty
  std::vector<CollabUnreachable> unreachable;
  bool operator==(const CollabChatsPage&) const = default;
};
QZ_JSON_RECORD(CollabChatsPage, (self, chats, next_cursor, partial, unreachable), .defaulted("unreachable"))

// The `next_cursor` of a chat page: a decimal number, a line feed and a text, in unpadded URL-safe base64.
// Only the listing that made a cursor reads it.
struct ChatsCursor {
  std::uint64_t number = 0;
  std::string text;
  bool operator==(const ChatsCursor&) const = default;
};
std::string chats_cursor(const ChatsCursor& c);
std::optional<ChatsCursor> read_chats_cursor(std::string_view cursor);
inline constexpr std::string_view kForeignChatsCursor = "`cursor` isn't one `chats_list` returned";

// One agent type on one machine.
struct CollabAgent {
  std::string agent_id;
  std::string display_name;
  bool installed = false;
  bool authed = false;
  bool collab = false;  // its chats get the collaboration tools themselves
  std::string machine;
  std::string machine_name;
  bool local = false;             // a row about the machine that answers
  bool can_receive_work = false;  // installed and signed in
  std::optional<std::string> unavailable_reason;
  bool operator==(const CollabAgent&) const = default;
};
QZ_JSON_RECORD(CollabAgent,
               (agent_id, display_name, installed, authed, collab, machine, machine_name, local, can_receive_work,
                unavailable_reason),
               .defaulted("can_receive_work"))

// The answer of `collab.agents`.
struct CollabAgents {
  std::vector<CollabAgent> agents;
  std::vector<CollabUnreachable> unreachable;
  bool operator==(const CollabAgents&) const = default;
};
QZ_JSON_RECORD(CollabAgents, (agents, unreachable), .defaulted("unreachable"))

// The version of the collaboration tool contract this daemon serves.
inline constexpr std::uint32_t kCollabContract = 2;

// The caller chat's own identity; only written.
struct CollabIdentity {
  std::string handle;
  std::string session_id;
  std::string agent_id;
  std::string title;
  bool is_child = false;  // dispatched by another chat
  std::string machine;
  std::string machine_name;
  std::uint32_t contract = kCollabContract;
  bool operator==(const CollabIdentity&) const = default;
};
QZ_JSON_RECORD(CollabIdentity, (handle, session_id, agent_id, title, is_child, machine, machine_name, contract))

// The chat a dispatch started, or the one an earlier request under the same id started.
struct CollabDispatched {
  std::string handle;
  CollabStatus status;
  std::optional<std::string> request_id;
  bool operator==(const CollabDispatched&) const = default;
};
QZ_JSON_RECORD(CollabDispatched, (handle, status, request_id))

enum class CancelState { interrupted, already_idle };
QZ_JSON_ENUM(CancelState, interrupted, already_idle)

struct CollabCancelled {
  std::string handle;
  CancelState state = CancelState::interrupted;
  bool operator==(const CollabCancelled&) const = default;
};
QZ_JSON_RECORD(CollabCancelled, (handle, state))

// Events of a wait, tagged by `kind`; only written. Ids are composed by the wait and opaque to readers.
struct MessageEvent {
  std::string id;  // "m:" and the message id
  CollabEnvelope message;
  bool operator==(const MessageEvent&) const = default;
};
QZ_JSON_RECORD(MessageEvent, (id, message), .kind("message"))

struct DeliveryEvent {
  std::string id;  // "d:", the message id, ":" and a number
  CollabReceipt receipt;
  bool operator==(const DeliveryEvent&) const = default;
};
QZ_JSON_RECORD(DeliveryEvent, (id, receipt), .kind("delivery"))

struct ActivityEvent {
  std::string id;      // "a:" and the watched handle ...
  std::string handle;  // as watched
  ActivityChange change = ActivityChange::snapshot;
  CollabStatus status;  // after the change; the minimal status when it cannot be read
  bool operator==(const ActivityEvent&) const = default;
};
QZ_JSON_RECORD(ActivityEvent, (id, handle, change, status), .kind("activity"))

struct CollabEvent : std::variant<MessageEvent, DeliveryEvent, ActivityEvent> {
  using variant::variant;
};
QZ_JSON_TAGGED_BY(CollabEvent, "kind")

// The answer of a wait: its events, and the cursor that acknowledges them.
struct CollabWaitAnswer {
  std::vector<CollabEvent> events;
  std::string cursor;
  bool operator==(const CollabWaitAnswer&) const = default;
};
QZ_JSON_RECORD(CollabWaitAnswer, (events, cursor))

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabChildren)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabUnreachable)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabChatsPage)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabAgent)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabAgents)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabIdentity)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabDispatched)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CancelState)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabCancelled)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabEvent)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabWaitAnswer)
