#pragma once
// The collaboration plugin OpenCode loads: a fixed ES module that fetches the tool list from the daemon
// (`collab.tools`), registers each tool, adds the collaboration instructions to the system prompt and
// forwards calls (`collab.call`, `collab.ack`) over the daemon socket. It proves its server with the runtime
// secret, read once from an owner-only file that it deletes before any chat runs.

#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace qz::adapters::agents::opencode::plugin {

// The module text, written unchanged at every server start that has collaboration.
std::string_view module_text();

// OpenCode's configuration text with the plugin entry [url, options] appended to its `plugin` array:
// `existing` when it is a JSON object (a non-array `plugin` is replaced), else a new object.
std::string config_with_plugin(const std::optional<std::string>& existing, std::string_view url,
                               const json::Value& options);

}  // namespace qz::adapters::agents::opencode::plugin
