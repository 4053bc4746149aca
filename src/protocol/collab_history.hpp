#pragma once
// The words chats exchange and the pages of a chat's conversation that collaborators read: one message as
// its recipient sees it, one entry of a conversation, and a page of entries, oldest first, with a cursor
// toward older ones. Every member is always written; none is ever left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/refs.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::events {
struct AgentMessage;
}

namespace qz::protocol::collab {

// One collaboration message.
struct CollabEnvelope {
  std::string message_id;
  events::PeerRef from;
  events::PeerRef to;
  std::string text;
  std::optional<std::string> reply_to;
  bool human = false;  // sent as the person's message rather than the agent's
  std::uint64_t sent_at_ms = 0;
  bool operator==(const CollabEnvelope&) const = default;
};
QZ_JSON_RECORD(CollabEnvelope, (message_id, from, to, text, reply_to, human, sent_at_ms), .defaulted("human"))

// One entry of a conversation. `speaker` is "user", "agent" or "peer" as written; any text reads.
struct CollabHistoryItem {
  std::string id;  // "e" and the event's seq, or the message id of a collaboration message
  std::string speaker;
  std::optional<CollabEnvelope> message;  // the message itself, for a "peer" entry
  std::string text;                       // at most kHistoryTextCap bytes
  std::uint64_t at_ms = 0;
  bool truncated = false;  // `text` was cut
  bool operator==(const CollabHistoryItem&) const = default;
};
QZ_JSON_RECORD(CollabHistoryItem, (id, speaker, message, text, at_ms, truncated), .defaulted("truncated"))

inline constexpr std::string_view kScopeConversation = "conversation";
// An outside participant's page: only the collaboration messages it exchanged with chats here.
inline constexpr std::string_view kScopeQuilloryMessages = "quillory_messages";

struct CollabHistoryPage {
  std::vector<CollabHistoryItem> items;    // oldest first
  std::optional<std::string> next_cursor;  // asks for the entries just before the first one
  bool truncated = false;                  // older entries were left out
  std::string scope;
  bool operator==(const CollabHistoryPage&) const = default;
};
QZ_JSON_RECORD(CollabHistoryPage, (items, next_cursor, truncated, scope))

inline constexpr std::size_t kHistoryTextCap = 8192;

// Cuts `text` to at most kHistoryTextCap bytes, at a character boundary; true when something was cut.
bool cap_history_text(std::string& text);

// The entry of a user or agent message already rendered as text; none when the text is empty. A text
// over the cap keeps its first part and is marked truncated.
std::optional<CollabHistoryItem> spoken_entry(std::uint64_t seq, std::uint64_t at_ms, std::string_view speaker,
                                              std::string text);

// The "peer" entry of a collaboration message event: its text trimmed (none when that leaves nothing) and
// capped, the envelope carrying the same text. Its id is the message id, else "e" and the seq.
std::optional<CollabHistoryItem> peer_entry(std::uint64_t seq, std::uint64_t at_ms, const events::AgentMessage& m);

// Cursors. A conversation page's cursor is "e" and the sequence number of its first entry; an outside
// participant's is "x", the first entry's time, "." and its id.
std::string conversation_cursor(std::uint64_t seq);
std::optional<std::uint64_t> read_conversation_cursor(std::string_view cursor);

struct MessagesCursor {
  std::uint64_t at_ms = 0;
  std::string id;
  bool operator==(const MessagesCursor&) const = default;
};
std::string messages_cursor(const MessagesCursor& c);
std::optional<MessagesCursor> read_messages_cursor(std::string_view cursor);

// An entry of a chat's own log with the sequence number of the event it was made from.
struct LoggedEntry {
  std::uint64_t seq = 0;
  CollabHistoryItem item;
};

// The newest `limit` entries (log order, oldest first) before the event `before_seq` (all when none).
CollabHistoryPage conversation_page(std::vector<LoggedEntry> entries, std::optional<std::uint64_t> before_seq,
                                    std::size_t limit);

// An outside participant's page: its messages gathered from several logs are ordered by time and id, kept
// once per id (a message is logged at both ends), and the newest `limit` before the cursor taken.
CollabHistoryPage messages_page(std::vector<CollabHistoryItem> items, const std::optional<MessagesCursor>& before,
                                std::size_t limit);

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabEnvelope)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabHistoryItem)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::CollabHistoryPage)
