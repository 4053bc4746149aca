/*
 * Turns messages between chats into the prompt text a receiving agent reads and into the events a
 * chat's log records. The prompt is built from one block per message, and each block names its
 * sender either directly or through the shared one-line description. Events are built apart from
 * logging: the builders only fill a record, and the logging coroutine then passes it to the
 * engine's hub if the engine holds the chat.
 */
#include "daemon/collab/messages.hpp"

#include <fmt/format.h>

#include "daemon/engine/chats/chats.hpp"

namespace qz::collab::messages {

namespace {

// Equal but for the case of ASCII letters; other bytes must match exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The closing line gives the agent the sender's handle and this message's id, the two arguments a
// reply needs. A message the user wrote gets a different one, since its answer belongs in this
// conversation.
std::string message_block(const StoredMessage& m, std::string_view send_tool, const AgentNames& names) {
  std::string out;
  if (m.human)
    out = fmt::format("[Message {} from You (the user), sent from the chat \"{}\" on {}]", m.id, m.from.title,
                      m.from.machine_name);
  else out = fmt::format("[Message {} from {}]", m.id, describe(m.from, names));
  if (m.reply_to) out += fmt::format("\n[In reply to message {}]", *m.reply_to);
  out += "\n\n";
  out += m.text;
  out += "\n\n";
  if (m.human)
    out += fmt::format(
        "[The user reads this conversation, so answer here. To message the chat they sent it from instead, call {} "
        "with to: {} and reply_to: {}.]",
        send_tool, m.from.handle, m.id);
  else
    out += fmt::format("[To answer, call {} with to: {} and reply_to: {}. Nothing is sent back automatically.]",
                       send_tool, m.from.handle, m.id);
  return out;
}

}  // namespace

// The label stays empty when the agent's name is missing or matches the title, and then falls back
// to the title or handle. So name "Helper" with title "helper" shows the title once, while title
// "Fix login" shows both.
std::string describe(const PeerRef& peer, const AgentNames& names) {
  std::string label;
  if (!peer.agent_id.empty()) {
    std::string name = names(peer.agent_id);
    if (!name.empty() && !same_ignoring_ascii_case(name, peer.title))
      label = fmt::format("{} \u2014 \"{}\"", name, peer.title);
  }
  if (label.empty()) label = peer.title.empty() ? peer.handle : peer.title;
  if (!peer.machine_name.empty()) return fmt::format("{} on {} (handle {})", label, peer.machine_name, peer.handle);
  return fmt::format("{} (handle {})", label, peer.handle);
}

std::string delivery_text(std::span<const StoredMessage> batch, std::string_view send_tool, const AgentNames& names) {
  std::string joined;
  for (const auto& m : batch) {
    if (!joined.empty()) joined += "\n\n";
    joined += message_block(m, send_tool, names);
  }
  // A lone message goes out without a header; two start with "[2 messages arrived]".
  if (batch.size() < 2) return joined;
  return fmt::format("[{} messages arrived]\n\n{}", batch.size(), joined);
}

protocol::events::AgentMessage row_event(const StoredMessage& m, MessageDirection direction) {
  protocol::events::AgentMessage ev;
  ev.from = m.from;
  ev.to = m.to;
  ev.text = m.text;
  ev.direction = direction;
  ev.hops = m.hops;
  ev.report = false;
  ev.message_id = m.id;
  ev.reply_to = m.reply_to;
  ev.human = m.human;
  return ev;
}

// Leaves message_id, reply_to and human at their defaults, since no stored row backs this message.
protocol::events::AgentMessage message_event(std::string text, PeerRef from, PeerRef to, std::uint32_t hops,
                                             MessageDirection direction, bool report) {
  protocol::events::AgentMessage ev;
  ev.from = std::move(from);
  ev.to = std::move(to);
  ev.text = std::move(text);
  ev.direction = direction;
  ev.hops = hops;
  ev.report = report;
  return ev;
}

// The arguments are taken by value so that the coroutine owns them while it is suspended.
rt::awaitable<void> log_event(std::shared_ptr<engine::Chats> chats, std::string session_id,
                              protocol::events::AgentMessage event) {
  auto session = chats->table().get_daemon_session(session_id);
  if (!session) co_return;
  protocol::events::EventPayload payload(std::move(event));
  co_await chats->hub().on_event_inner(session_id, session, std::move(payload), std::nullopt, false);
}

}  // namespace qz::collab::messages
