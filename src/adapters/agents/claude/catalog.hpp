#pragma once
// What the `initialize` and `get_settings` answers say about models and commands. Pure.

#include <optional>
#include <vector>

#include "adapters/agents/claude/model_state.hpp"
#include "protocol/session.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::claude::adapter {

// The `models` of an `initialize` answer as catalog rows. The "default" entry never becomes a row: its
// model is listed first under its own id, unless a named row already stands for it.
std::vector<CatalogModel> parse_catalog(const json::Value& answer);

// The `commands` of an `initialize` answer, leading slashes removed.
std::vector<protocol::session::SlashCommand> parse_commands(const json::Value& answer);

// The `applied` block of a `get_settings` answer; none when the answer has no `applied` member.
std::optional<Applied> parse_applied(const json::Value& answer);

}  // namespace qz::adapters::agents::claude::adapter
