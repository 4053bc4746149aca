#pragma once
// The collaboration tools an agent sees: which of the seven are listed, their descriptions and argument
// schemas, and the instructions of the initialize answer. All of it depends only on the selection.

#include <cstdint>
#include <string_view>

#include "support/json/json.hpp"

namespace qz::mcp {

struct Selection {
  std::uint32_t contract = 1;  // the daemon's collaboration contract; set 2 of the texts from 2 on
  bool external = false;       // an agent outside the daemon's chats (`--as`)
  bool is_child = false;       // a chat dispatched by another chat
};

// The ordered tool records {name, description, inputSchema}.
json::Value tool_list(const Selection& s);

// The instructions text of the initialize answer.
std::string_view instructions(const Selection& s);

}  // namespace qz::mcp
