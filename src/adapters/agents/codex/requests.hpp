#pragma once
// The small pure pieces of what the adapter sends the app-server and reads back outside the notification
// stream: turn input items, setting changes, the `-c` overrides that hand it the chat's MCP servers, the
// title instruction and the reading of titles.

#include <optional>
#include <string>
#include <vector>

#include "adapters/agents/codex/models.hpp"
#include "adapters/session_description.hpp"
#include "protocol/items.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::requests {

inline constexpr std::size_t kTitleLimit = 36;
inline constexpr std::size_t kTitlePromptBytes = 960;

// One Codex user-input item ({"type":"text"|"image",...}) for one content block.
json::Value content_block_to_user_input(const protocol::items::ContentBlock& block);

// {threadId, model[, effort]} for `thread/settings/update`, or the model is not offered.
Result<json::Value> model_update_params(const std::string& thread_id, const models::Catalog& catalog,
                                        const std::string& model);
// {threadId, effort}, or the effort is not offered for the model.
Result<json::Value> effort_update_params(const std::string& thread_id, const models::Catalog& catalog,
                                         const std::string& model, const std::string& effort);
// The texts that follow each "-c": per server, its command, its args and (with environment) the names of
// its variables, as TOML basic strings.
std::vector<std::string> mcp_config_overrides(const std::vector<McpServerSpec>& servers);

// The instruction of the title turn: a fixed header and as much of the user's text as fits in 960 bytes.
std::string title_prompt(std::string_view user_text);
// The title out of the title turn's answer ({"title": ...}), cleaned and cut to 36 characters.
std::optional<std::string> parse_generated_title(std::string_view answer);
// A thread name the app-server reports: the string trimmed, none when blank or not a string.
std::optional<std::string> native_title(const json::Value* name);

// The effort text of `offered`, as messages list it: joined by ", ", or "none".
std::string offered_efforts(const std::vector<std::string>& efforts);

}  // namespace qz::adapters::agents::codex::requests
