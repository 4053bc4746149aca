#include "protocol/ids.hpp"

namespace qz::protocol {

namespace ids {

Result<Harness> harness_from_str(std::string_view text) {
  if (auto h = json::enum_from_name<Harness>(text)) return *h;
  return Error(ErrorKind::invalid_params, std::string(text));
}

std::string_view harness_name(Harness h) { return json::enum_name(h); }

std::string_view debug_name(Harness h) {
  switch (h) {
    case Harness::codex: return "Codex";
    case Harness::opencode: return "Opencode";
    case Harness::claude_code: return "ClaudeCode";
    case Harness::acp: return "Acp";
  }
  return "Codex";
}

std::string_view state_name(SessionState s) { return json::enum_name(s); }

std::string_view debug_name(SessionState s) {
  switch (s) {
    case SessionState::idle: return "Idle";
    case SessionState::running: return "Running";
    case SessionState::requires_action: return "RequiresAction";
  }
  return "Idle";
}

std::string workspace_key(std::string_view host_id, std::string_view path) {
  std::string key = "ws:";
  key.append(host_id).append(":").append(path);
  return key;
}

}  // namespace ids

namespace session {

std::string default_approval_mode() { return "auto"; }

}  // namespace session

}  // namespace qz::protocol
