#pragma once
// Sending a collaboration message: the one way a message enters the store. The checks run in a fixed order
// and the first refusal answers; nothing is stored, logged or counted before the last of them passes. A
// message for a chat of this machine is drained at once (send waits up to 3 s for that drain); one for a
// chat of a linked machine becomes an outbox row forwarded at once (remote.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/params/collab.hpp"

namespace qz::collab::delivery {

using protocol::collab::CollabReceipt;

inline constexpr std::uint32_t kMaxHops = 16;
inline constexpr std::size_t kMaxTextBytes = 16384;
inline constexpr std::uint64_t kQueueCap = 100;

// Sends as the caller the params name (token, session id or `via`); the message's receipt.
rt::awaitable<Result<CollabReceipt, CollabError>> send(PartsPtr parts, protocol::params::CollabSendParams p);

// SHA-256 (64 lower-case hex) of the compact JSON array [target, text, reply_to or null, human]: what
// tells a repeated request from another message under the same request id.
std::string payload_hash(std::string_view target, std::string_view text, const std::optional<std::string>& reply_to,
                         bool human);
// Whether the caller took part in the message (a `reply_to` must name one).
bool visible_to(const access::Principal& p, const MessageRow& row);
// A repeated request: the stored row's receipt when the payload is the same, else RequestConflict.
Result<CollabReceipt, CollabError> repeat(const MessageRow& row, std::string_view hash);

// A new message or request id: the prefix and 32 lower-case hex digits.
std::string new_message_id();
std::string new_request_id();

}  // namespace qz::collab::delivery
