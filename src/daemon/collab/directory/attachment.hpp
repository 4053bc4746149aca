#pragma once
// A chat's conversation as the text the user attaches to another chat's prompt as read-only context
// (`collab.transcript`). A reader on another machine is granted reads of the chat, so its own reads of it
// pass.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

inline constexpr std::uint64_t kAttachmentBudget = 24576;

// The attachment's first line: `[Chat "title" — Agent on machine, attached by the user as read-only
// context. Its conversation as of HH:MM:]`, the time local.
std::string attachment_header(const std::string& title, const std::string& agent_name, const std::string& machine_name,
                              std::time_t now);

struct Attachment {
  std::string handle;
  std::string session_id;
  std::string title;
  std::string agent_id;
  std::string machine_name;
  std::string text;  // the header, a blank line, then the conversation
  bool truncated = false;
};

// The attachment of chat `session_id` (Unknown "unknown session {id}" when the engine does not hold it);
// `reader`, a handle, is granted reads of it when it names a chat of another machine.
rt::awaitable<Result<Attachment, CollabError>> attachment(PartsPtr parts, std::string session_id,
                                                          std::optional<std::string> reader);

}  // namespace qz::collab
