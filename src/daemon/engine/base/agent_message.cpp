/*
 * Narrows an event twice, first to a completed item and then to an agent message, and joins that
 * message's text blocks with nothing between them.
 */
#include "daemon/engine/base/agent_message.hpp"

namespace qz::engine {

std::optional<std::string> agent_message_text(const protocol::events::EventPayload& payload) {
  const auto* done = std::get_if<protocol::events::ItemCompleted>(&payload);
  if (done == nullptr) return std::nullopt;
  const auto* msg = std::get_if<protocol::items::AgentMessage>(&done->payload);
  if (msg == nullptr) return std::nullopt;
  // A message without text blocks answers an empty string, which callers can tell from none.
  std::string text;
  for (const auto& block : msg->content)
    if (const auto* t = std::get_if<protocol::items::TextBlock>(&block)) text += t->text;
  return text;
}

std::optional<std::string> agent_message_text(const protocol::events::Event& event) {
  return agent_message_text(event.payload);
}

}  // namespace qz::engine
