// How the user's clients see a chat, apart from what its agent does: hidden, pinned, read up to, reviewed
// up to. Each value goes to the chat's row first and to its record only once stored, then list waiters
// are woken.

#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace {

using core::db::SessionColumn;
using protocol::session::SessionMeta;

std::optional<std::int64_t> stored(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

Result<void> set_viewer_field(SessionTable& table, core::db::SessionStore& db, subs::SubsRegistry& subs,
                              std::string_view session_id, SessionColumn column,
                              std::optional<std::uint64_t> SessionMeta::*field, std::optional<std::uint64_t> value) {
  SessionPtr session = table.find(session_id);
  if (!session) return not_found("unknown session " + std::string(session_id));
  // Row and record change as one step among the chat's row writers: two calls at once (or a whole-row
  // write between them) would otherwise leave the row with one value and the record with the other.
  auto stored_now = session->with_row([&]() -> Result<void> {
    if (auto r = db.set_session_column(column, session_id, stored(value)); !r.ok())
      return internal("persisting viewer state: " + r.error().to_string());
    session->update_meta([&](SessionMeta& m) { m.*field = value; });
    return ok();
  });
  if (!stored_now.ok()) return stored_now;
  subs.bump_list_version();
  return ok();
}

}  // namespace

Result<void> ChatTable::set_hidden(std::string_view session_id, bool hidden, std::optional<std::uint64_t> hidden_at) {
  if (!hidden && hidden_at) return invalid_params("hidden_at is only meaningful with hidden: true");
  std::optional<std::uint64_t> value;
  if (hidden) value = hidden_at ? *hidden_at : core::now_ms();
  return set_viewer_field(*sessions_, *db_, *subs_, session_id, SessionColumn::hidden_at, &SessionMeta::hidden_at,
                          value);
}

Result<void> ChatTable::set_pinned(std::string_view session_id, bool pinned) {
  std::optional<std::uint64_t> value;
  if (pinned) value = core::now_ms();
  return set_viewer_field(*sessions_, *db_, *subs_, session_id, SessionColumn::pinned_at, &SessionMeta::pinned_at,
                          value);
}

Result<void> ChatTable::set_last_seen(std::string_view session_id, std::uint64_t seq) {
  return set_viewer_field(*sessions_, *db_, *subs_, session_id, SessionColumn::last_seen_seq,
                          &SessionMeta::last_seen_seq, seq);
}

Result<void> ChatTable::set_reviewed(std::string_view session_id, std::uint64_t seq) {
  return set_viewer_field(*sessions_, *db_, *subs_, session_id, SessionColumn::reviewed_seq, &SessionMeta::reviewed_seq,
                          seq);
}

rt::awaitable<Result<void>> ChatTable::set_session_hidden(std::string session_id, bool hidden,
                                                          std::optional<std::uint64_t> hidden_at) {
  auto self = shared_from_this();
  auto storing = rt::spawn_blocking(
      [self, session_id, hidden, hidden_at] { return self->set_hidden(session_id, hidden, hidden_at); });
  Result<void> stored = co_await std::move(storing);
  if (stored.ok() && hidden) worktrees_->release_put_away_chat(session_id);
  co_return stored;
}

void ChatTable::note_reviewed(const SessionPtr& session, std::optional<std::uint64_t> seq) {
  session->update_meta([&](SessionMeta& m) { m.reviewed_seq = seq; });
  subs_->bump_list_version();
}

}  // namespace qz::engine
