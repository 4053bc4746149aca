#pragma once
// Pages of a chat's messages, newest first, for collaborating agents: a chat's own conversation (its user
// and agent messages and the collaboration messages it sent or received) and the messages one external
// participant exchanged with any chat here. Pages are bounded by item count and by 49152 bytes of text,
// and a cursor carries everything needed for the next older page; nothing is kept between reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_history.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::core::eventlog {
class EventLog;
}

namespace qz::collab::transcript {

using protocol::collab::CollabHistoryItem;
using protocol::collab::CollabHistoryPage;
using protocol::collab::MessagesCursor;

inline constexpr std::size_t kPageTextBytes = 49152;

// The entry one event makes: completed user and agent messages and collaboration messages (either
// direction); none for every other event and for messages with nothing to show.
std::optional<CollabHistoryItem> history_item(const protocol::events::Event& event);

// The cursors readers send back, checked before any scan: "e" and a sequence number for a chat's
// conversation, "x", milliseconds, "." and an id for an external participant. Anything else is
// InvalidParams "`cursor` isn't one this read returned".
Result<std::optional<std::uint64_t>, CollabError> conversation_bound(const std::optional<std::string>& cursor);
Result<std::optional<MessagesCursor>, CollabError> messages_bound(const std::optional<std::string>& cursor);

// The newest `limit` entries of the chat's log older than the event `before` (all when none). A log that
// fails to read gives an empty page, logged.
rt::awaitable<Result<CollabHistoryPage, CollabError>> history(std::shared_ptr<const core::eventlog::EventLog> log,
                                                              std::optional<std::uint64_t> before, std::size_t limit);

// The event log of a chat, or none; called on the blocking pool, so it may open a log from disk.
using LogOf = std::function<std::shared_ptr<const core::eventlog::EventLog>(const protocol::session::SessionMeta&)>;

// The newest `limit` collaboration messages from or to `handle` found in the logs of `chats`, each once
// (a message is logged at both ends), older than `before` in (time, id) order. An unreadable log is skipped,
// logged.
rt::awaitable<Result<CollabHistoryPage, CollabError>> external_history(
    std::string handle, std::optional<MessagesCursor> before, std::size_t limit,
    std::vector<protocol::session::SessionMeta> chats, LogOf log_of);

}  // namespace qz::collab::transcript
