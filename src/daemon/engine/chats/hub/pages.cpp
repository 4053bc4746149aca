// Pages of a loaded chat: of its transcript, from the chat's own folded index, and of its stored events.

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/hub/hub.hpp"

namespace qz::engine {

// Two failures stay apart for the caller: a chat missing from the table is not found, while a page
// that can't be built is an internal error carrying the log's text.
Result<json::Value> EventHub::snapshot_items(std::string_view session_id, std::uint32_t before,
                                             std::uint32_t max_items) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) return not_found("unknown session " + std::string(session_id));
  // The lambda returns by value, so the state is a copy and no reference into the metadata
  // outlives the callback.
  const auto state = session->read_meta([](const auto& m) { return m.state; });
  // Only whether a harness is present matters here; the copy itself is dropped at once.
  const bool live = session->live_copy().has_value();
  auto page = events::snapshot_items(session->transcript, *session->log, state, live, before, max_items);
  if (!page.ok()) return internal(page.error().to_string());
  return page;
}

// The outer optional says whether the chat is loaded, the inner Result whether the read worked, so
// callers check both.
std::optional<Result<core::eventlog::EventPage>> EventHub::events_page(std::string_view session_id,
                                                                       std::uint64_t after_seq,
                                                                       std::optional<std::uint64_t> offset,
                                                                       std::uint64_t max_bytes) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) return std::nullopt;
  return session->log->read_page(after_seq, offset, max_bytes);
}

std::optional<Result<core::eventlog::EventPage>> EventHub::cached_events_page(std::string_view session_id,
                                                                              std::uint64_t after_seq,
                                                                              std::optional<std::uint64_t> offset,
                                                                              std::uint64_t max_bytes) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) return std::nullopt;
  // The log's own none passes through and looks like the unloaded chat's above; only events_page
  // tells them apart.
  return session->log->read_page_cached(after_seq, offset, max_bytes);
}

}  // namespace qz::engine
