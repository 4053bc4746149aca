#pragma once
// The chats and outside participants a caller may read, on this machine and on every linked machine, most
// recent activity first, one page at a time (`collab.chats`). The cursor carries the whole position
// (activity time and handle), so every machine cuts its part of the next page the same way and nothing is
// kept between pages.

#include <memory>
#include <optional>
#include <string>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/params/collab.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

// The query and agent filters: trimmed and lowercased; none when absent or blank.
struct ChatFilter {
  std::optional<std::string> query;
  std::optional<std::string> agent;

  static ChatFilter of(const std::optional<std::string>& query, const std::optional<std::string>& agent);
};

rt::awaitable<Result<protocol::collab::CollabChatsPage, CollabError>> chats(PartsPtr parts,
                                                                            protocol::params::CollabChatsParams p);

}  // namespace qz::collab
