// Transcript pages of a loaded chat, from the chat's own folded index.

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"

namespace qz::engine {

Result<json::Value> Chats::snapshot_items(std::string_view session_id, std::uint32_t before, std::uint32_t max_items) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) return not_found("unknown session " + std::string(session_id));
  const auto state = session->meta_copy().state;
  const bool live = session->live_copy().has_value();
  auto page = events::snapshot_items(session->transcript, *session->log, state, live, before, max_items);
  if (!page.ok()) return internal(page.error().to_string());
  return page;
}

}  // namespace qz::engine
