#pragma once
// A message between chats as both chats' logs record it (`agent_message` events), as the receiving agent
// reads it (the delivery prompt), and the one-line description of a sender that every such text uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/events.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Chats;
}

namespace qz::collab::messages {

using protocol::events::MessageDirection;
using protocol::events::PeerRef;

// An agent id's display name (the agent registry's); an unknown id still gets one.
using AgentNames = std::function<std::string(std::string_view agent_id)>;

// The parts of a stored message that its event and its delivery text show.
struct StoredMessage {
  std::string id;
  PeerRef from;  // the sender
  PeerRef to;    // the recipient
  std::string text;
  std::optional<std::string> reply_to;
  std::uint32_t hops = 0;
  bool human = false;  // the user wrote it from the app
};

// The same taken from a row of the message store (anything with these members).
template <class Row>
StoredMessage stored_message(const Row& row) {
  return {row.id, row.sender_ref, row.recipient_ref, row.text, row.reply_to, row.hops, row.human};
}

// "Claude Code — \"Fix login\" on laptop (handle m1/s-1)": the agent's name and the chat's title when they
// differ, else the title (the handle when untitled), then the machine when it has a name, then the handle.
std::string describe(const PeerRef& peer, const AgentNames& names);

// The prompt that hands a batch of queued messages (in delivery order, at least one) to the recipient,
// whose harness shows the collaboration send tool as `send_tool`.
std::string delivery_text(std::span<const StoredMessage> batch, std::string_view send_tool, const AgentNames& names);

// The `agent_message` event of a stored message, and of a message that has no stored row (a brief).
protocol::events::AgentMessage row_event(const StoredMessage& m, MessageDirection direction);
protocol::events::AgentMessage message_event(std::string text, PeerRef from, PeerRef to, std::uint32_t hops,
                                             MessageDirection direction, bool report);

// Appends the event to the chat's log through the engine's event hub and waits for it; nothing when the
// engine does not hold the chat (archived, or on another machine). Never fails.
rt::awaitable<void> log_event(std::shared_ptr<engine::Chats> chats, std::string session_id,
                              protocol::events::AgentMessage event);

inline rt::awaitable<void> log_row(std::shared_ptr<engine::Chats> chats, std::string session_id, const StoredMessage& m,
                                   MessageDirection direction) {
  return log_event(std::move(chats), std::move(session_id), row_event(m, direction));
}

inline rt::awaitable<void> log_message(std::shared_ptr<engine::Chats> chats, std::string session_id, std::string text,
                                       PeerRef from, PeerRef to, std::uint32_t hops, MessageDirection direction,
                                       bool report) {
  return log_event(std::move(chats), std::move(session_id),
                   message_event(std::move(text), std::move(from), std::move(to), hops, direction, report));
}

}  // namespace qz::collab::messages
