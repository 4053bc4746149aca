// A chat leaving the table: archive, delete, and the stop of every harness at daemon exit.

#include <optional>
#include <string>

#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

namespace {

// Empties the chat's live slot and stops what it held. A chat that is leaving does not care about failures;
// at daemon exit they are logged.
rt::awaitable<void> stop_live(SessionPtr session, bool log_failures) {
  std::optional<LiveAdapter> live = session->take_live();
  if (!live) co_return;
  auto shut = live->adapter->shutdown(live->handle);
  auto shut_r = co_await std::move(shut);
  if (log_failures && !shut_r.ok())
    log::warn(targets::kSessions, "adapter shutdown failed: " + shut_r.error().to_string());
  auto stop = live->stop_own();
  auto stop_r = co_await std::move(stop);
  if (log_failures && !stop_r.ok()) log::warn(targets::kSessions, "adapter stop failed: " + stop_r.error().to_string());
}

rt::awaitable<void> stop_quietly(SessionPtr session) { return stop_live(std::move(session), false); }

rt::awaitable<void> stop_at_exit(SessionPtr session) { return stop_live(std::move(session), true); }

}  // namespace

rt::awaitable<Result<void>> ChatTable::archive(std::string session_id) {
  auto self = shared_from_this();
  auto database = db_;
  // One archive or delete at a time: the second of two finds the chat gone.
  auto gate = co_await worktrees_->gate().write();
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  // The archived row first: until it is stored nothing else changes, so a failure leaves the chat as it
  // was. Marked in memory under the row's lock, so no row written meanwhile takes the mark back.
  auto mark = [database, session]() -> Result<bool> {
    return session->with_row([&] {
      session->update_meta([](SessionMeta& m) { m.archived = true; });
      auto r = database->update_session(session->meta_copy());
      if (!r.ok()) session->update_meta([](SessionMeta& m) { m.archived = false; });
      return r;
    });
  };
  auto marking = rt::spawn_blocking(std::move(mark));
  auto marked = co_await std::move(marking);
  if (!marked.ok()) {
    auto error = marked.error().to_string();
    log::warn(targets::kSessions, "archive: storing the archived row failed; the chat stays as it was",
              {log::kv("session", session_id), log::kv("error", error)});
    co_return internal("archiving " + session_id + ": " + error);
  }

  auto ending = ports_.terminals->end_chat_terminals(session_id);
  co_await std::move(ending);
  sessions_->erase_if_same(session_id, session);
  subs_->bump_list_version();

  auto stopping = stop_quietly(session);
  co_await std::move(stopping);

  SessionMeta meta = session->meta_copy();
  checkouts::SessionWork work = session->work_copy();
  ports_.setups->forget(session_id);
  auto teardown = [self, meta, work] { self->worktrees_->teardown_owned_worktrees(meta, work, false); };
  auto tearing = rt::spawn_blocking(std::move(teardown));
  co_await std::move(tearing);

  // The harness is gone: the row says idle (a failure here only leaves a state no start-up reads).
  session->update_meta([](SessionMeta& m) { m.state = protocol::ids::SessionState::idle; });
  auto store = [database, session] {
    return session->with_row([&] { return database->update_session(session->meta_copy()); });
  };
  auto storing = rt::spawn_blocking(std::move(store));
  if (auto stored = co_await std::move(storing); !stored.ok()) {
    auto error = stored.error().to_string();
    log::warn(targets::kSessions, "archive: storing the idle state failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }

  subs_->detach_session(session_id);
  approvals_->chat_left(session_id);
  auto gone = ports_.collab->collab_chat_gone(session_id, false);
  co_await std::move(gone);
  auto unrecord = [processes = processes_, session_id] { remove_process_row(*processes, session_id); };
  auto unrecording = rt::spawn_blocking(std::move(unrecord));
  co_await std::move(unrecording);
  auto ending_tasks = session->tasks.stop();
  co_await std::move(ending_tasks);
  co_return ok();
}

rt::awaitable<Result<void>> ChatTable::delete_session(std::string session_id) {
  auto self = shared_from_this();
  auto database = db_;
  auto gate = co_await worktrees_->gate().write();
  SessionPtr session = get_daemon_session(session_id);
  SessionMeta meta;
  if (session) {
    meta = session->meta_copy();
  } else {
    auto read = [database, session_id] { return database->get_session(session_id); };
    auto reading = rt::spawn_blocking(std::move(read));
    auto row = co_await std::move(reading);
    if (!row.ok() || !*row) co_return not_found("unknown session " + session_id);
    meta = std::move(**row);
  }

  // Out of the table and its harness stopped (a chat resumes its harness on demand), then the rows, all or
  // none: until they are gone nothing irreversible happens, so a failure gives the chat back whole
  // (transcript, worktrees) and the answer says so. The harness goes first so its process row is never
  // dropped while it runs.
  if (session) {
    sessions_->erase_if_same(session_id, session);
    subs_->bump_list_version();
    auto stopping = stop_quietly(session);
    co_await std::move(stopping);
  }
  // Written down before the rows go: a daemon killed from then on finishes the deletion at its next start
  // (one killed before the rows went finds the chat and keeps it).
  auto record = std::make_shared<provisional::Creation>(data_dir_);
  auto unrow = [database, session_id, record, meta]() -> Result<void> {
    QZ_TRY_VOID(record->note_deletion(session_id, meta.workspace_path, meta.branch));
    return database->delete_session(session_id);
  };
  auto unrowing = rt::spawn_blocking(std::move(unrow));
  if (auto removed = co_await std::move(unrowing); !removed.ok()) {
    auto settle = [record] { record->settle(); };
    auto settling = rt::spawn_blocking(std::move(settle));
    co_await std::move(settling);
    auto error = removed.error().to_string();
    log::warn(targets::kSessions, "delete: removing the chat's rows failed; the chat stays",
              {log::kv("session", session_id), log::kv("error", error)});
    if (session) sessions_->put_if_absent(session_id, session);
    subs_->bump_list_version();
    co_return internal("deleting " + session_id + ": " + error);
  }

  auto ending = ports_.terminals->end_chat_terminals(session_id);
  co_await std::move(ending);
  std::optional<checkouts::SessionWork> work;
  if (session) work = session->work_copy();
  ports_.setups->forget(session_id);
  auto teardown = [self, meta, work] { self->worktrees_->teardown_owned_worktrees(meta, work, false); };
  auto tearing = rt::spawn_blocking(std::move(teardown));
  co_await std::move(tearing);

  subs_->detach_session(session_id);
  approvals_->chat_left(session_id);
  auto gone = ports_.collab->collab_chat_gone(session_id, true);
  co_await std::move(gone);

  const fs::path dir = session_dir(session_id);
  // A stored id is a folder name below the data dir only when it is one plain path component; anything
  // else (a row written before ids were checked) must never send the removal elsewhere.
  const bool plain = !session_id.empty() && session_id != "." && session_id != ".." &&
                     session_id.find('/') == std::string::npos && session_id.find('\0') == std::string::npos;
  auto remove = [session_id, dir, plain] {
    if (!plain) {
      log::warn(targets::kSessions, "session dir not removed: the id is not a plain folder name",
                {log::kv("session", session_id)});
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      auto error = ec.message();
      log::warn(targets::kSessions, "removing session dir failed",
                {log::kv("session", session_id), log::kv("error", error)});
    }
  };
  auto removing = rt::spawn_blocking(std::move(remove));
  co_await std::move(removing);
  auto settle = [record] { record->settle(); };
  auto settling = rt::spawn_blocking(std::move(settle));
  co_await std::move(settling);
  if (session) {
    auto ending_tasks = session->tasks.stop();
    co_await std::move(ending_tasks);
  }
  co_return ok();
}

rt::awaitable<std::vector<SessionPtr>> ChatTable::stop_harnesses() {
  std::vector<SessionPtr> all = sessions_->chats();
  rt::TaskGroup stops;
  for (auto& s : all) stops.spawn(ex_, stop_at_exit(s));
  auto stopping = stops.drain();
  co_await std::move(stopping);
  co_return all;
}

}  // namespace qz::engine
