#pragma once
// Titles a chat gets from its first prompt.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "protocol/issues.hpp"

namespace qz::engine::turns {

// The words of the first text block that is not blank, joined by single spaces, at most 2000 characters;
// none without such a block.
std::optional<std::string> title_seed(const adapters::ContentBlocks& content);
// The link to the first issue the content refers to, if any.
std::optional<protocol::issues::IssueLink> first_issue_link(const adapters::ContentBlocks& content);
// The content's chat reference blocks alone, in order.
adapters::ContentBlocks chat_references_of(const adapters::ContentBlocks& content);
// The title used when the harness gives none: the seed's first 60 characters, with "…" when it is longer.
std::string fallback_title(std::string_view seed);

}  // namespace qz::engine::turns
