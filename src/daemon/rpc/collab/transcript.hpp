#pragma once
// `collab.transcript`: a chat's conversation as the text the user attaches to another chat's prompt as
// read-only context. A reader on another machine is granted reads of the chat, so its own reads of it pass.

#include <cstdint>
#include <ctime>
#include <string>

#include "daemon/rpc/collab/answer.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

inline constexpr std::uint64_t kAttachmentBudget = 24576;

// The attachment's first line: `[Chat "title" — Agent on machine, attached by the user as read-only
// context. Its conversation as of HH:MM:]`, the time local.
std::string attachment_header(const std::string& title, const std::string& agent_name, const std::string& machine_name,
                              std::time_t now);

rt::awaitable<Outcome> transcript_method(RequestCtx ctx, protocol::params::CollabTranscriptParams p);

}  // namespace qz::rpc::collab
