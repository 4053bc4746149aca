/*
 * Passes a background task's chat requests on to the engine's launcher, turns, chat table and
 * worktrees, and finds a turn's end by scanning the chat's event log. The id that prompt() yields
 * is what turn_outcome_since() looks for, and the cursor that comes back serves as `since_seq` of
 * the next look. The class keeps no cursor or turn itself, so the caller has to hold both between
 * looks.
 */
#include "daemon/tasks/sessions.hpp"

#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/rt/rt.hpp"

namespace qz::tasks {

rt::awaitable<Result<protocol::session::SessionMeta>> ChatTaskSessions::create(engine::CreateSessionParams params) {
  auto creating = chats_->launcher().create_session(std::move(params));
  auto made = co_await std::move(creating);
  co_return made;
}

rt::awaitable<Result<std::string>> ChatTaskSessions::prompt(std::string session_id, adapters::ContentBlocks content) {
  auto prompting = chats_->turns().prompt(std::move(session_id), std::move(content));
  auto turn = co_await std::move(prompting);
  co_return turn;
}

rt::awaitable<Result<void>> ChatTaskSessions::archive(std::string session_id) {
  auto archiving = chats_->table().archive(std::move(session_id));
  auto done = co_await std::move(archiving);
  co_return done;
}

std::optional<protocol::session::SessionMeta> ChatTaskSessions::get(std::string_view session_id) {
  return chats_->table().get_session(session_id);
}

std::pair<std::uint64_t, std::optional<TurnOutcome>> outcome_in(const std::vector<protocol::events::Event>& events,
                                                                std::string_view turn_id, std::uint64_t since_seq) {
  // The cursor is the last event of the batch even when the turn ended earlier in it: with events
  // 11, 12 and 13 and the end at 12, the answer is 13 with the outcome. An empty batch leaves the
  // cursor where it was.
  std::uint64_t cursor = events.empty() ? since_seq : events.back().seq;
  for (const auto& e : events) {
    if (auto* c = std::get_if<protocol::events::TurnCompleted>(&e.payload); c && c->turn == turn_id)
      return {cursor, TurnOutcome{true, {}}};
    if (auto* f = std::get_if<protocol::events::TurnFailed>(&e.payload); f && f->turn == turn_id)
      return {cursor, TurnOutcome{false, f->error}};
  }
  return {cursor, std::nullopt};
}

std::pair<std::uint64_t, std::optional<TurnOutcome>> ChatTaskSessions::turn_outcome_since(std::string_view session_id,
                                                                                          std::string_view turn_id,
                                                                                          std::uint64_t since_seq) {
  auto session = chats_->table().get_daemon_session(session_id);
  // A chat that is gone looks like a turn still running: same cursor, no outcome. get() tells the
  // two apart.
  if (!session) return {since_seq, std::nullopt};
  return outcome_in(session->log->read_since(since_seq), turn_id, since_seq);
}

SetupRunningGuard ChatTaskSessions::setup_running() { return SetupRunningGuard(worktrees_->setup_running()); }

}  // namespace qz::tasks
