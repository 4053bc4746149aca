#pragma once
// The small closed vocabularies shared by the session record, the event payloads and stored rows, and the
// workspace key.

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json/json.hpp"

namespace qz::protocol {

namespace ids {

// Which harness family runs a session. `codex` is first on purpose: it is the fallback of a record read
// without `harness` and of a stored row whose harness text is unknown.
enum class Harness { codex, opencode, claude_code, acp };
QZ_JSON_ENUM(Harness, codex, opencode, claude_code, acp)

// The exact text of a harness; no trimming, no case folding, no short forms. The error's message is the
// input itself, unchanged, so that callers can quote it in their own message.
Result<Harness> harness_from_str(std::string_view text);
std::string_view harness_name(Harness h);
// "Codex", "Opencode", "ClaudeCode", "Acp": for diagnostics only, never parsed.
std::string_view debug_name(Harness h);

enum class SessionState { idle, running, requires_action };
QZ_JSON_ENUM(SessionState, idle, running, requires_action)

std::string_view state_name(SessionState s);
// "Idle", "Running", "RequiresAction".
std::string_view debug_name(SessionState s);

// The key of the workspace of host `host_id` at `path`: "ws:" + host id + ":" + path, both texts used as
// they are (nothing escaped or normalised). Stored rows and the wire name workspaces by it.
std::string workspace_key(std::string_view host_id, std::string_view path);

}  // namespace ids

namespace events {

// Direction of an agent message relative to the chat that records it.
enum class MessageDirection { in, out };
QZ_JSON_ENUM(MessageDirection, in, out)

}  // namespace events

namespace usage {

enum class UsageGroup { day, agent, project, session, model };
QZ_JSON_ENUM(UsageGroup, day, agent, project, session, model)

}  // namespace usage

namespace session {

// The mode of a session created or read without one.
std::string default_approval_mode();

}  // namespace session

}  // namespace qz::protocol

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::ids::Harness)
QZ_JSON_SHARED_CODECS(qz::protocol::ids::SessionState)
QZ_JSON_SHARED_CODECS(qz::protocol::events::MessageDirection)
QZ_JSON_SHARED_CODECS(qz::protocol::usage::UsageGroup)
