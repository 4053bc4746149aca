#pragma once
// The text of a completed agent-message item, the one kind of event that changes a chat's "last agent
// message".

#include <optional>
#include <string>

#include "protocol/events.hpp"

namespace qz::engine {

// The text blocks of an `item_completed` agent message, joined; none for every other event.
std::optional<std::string> agent_message_text(const protocol::events::Event& event);
std::optional<std::string> agent_message_text(const protocol::events::EventPayload& payload);

}  // namespace qz::engine
