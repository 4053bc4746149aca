// The table of loaded chats: listing, the rows of the session list, issue links, archive, delete and the
// stop of every harness at daemon exit. The table's mutex is held only to look up, copy, insert or remove.

#include <algorithm>
#include <optional>
#include <string>

#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/presentation/meta.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
namespace ev = protocol::events;
namespace it = protocol::items;
using protocol::session::SessionMeta;

namespace {

// Empties the chat's live slot and stops what it held. A chat that is leaving does not care about failures;
// at daemon exit they are logged.
rt::awaitable<void> stop_live(SessionPtr session, bool log_failures) {
  std::optional<LiveAdapter> live = session->take_live();
  if (!live) co_return;
  auto shut = live->adapter->shutdown(live->handle);
  auto shut_r = co_await std::move(shut);
  if (log_failures && !shut_r.ok()) log::warn(targets::kSessions,
                                              "adapter shutdown failed: " + shut_r.error().to_string());
  auto stop = live->stop_own();
  auto stop_r = co_await std::move(stop);
  if (log_failures && !stop_r.ok()) log::warn(targets::kSessions, "adapter stop failed: " + stop_r.error().to_string());
}

rt::awaitable<void> stop_quietly(SessionPtr session) { return stop_live(std::move(session), false); }

rt::awaitable<void> stop_at_exit(SessionPtr session) { return stop_live(std::move(session), true); }

}  // namespace

std::vector<SessionMeta> Chats::list_sessions() {
  std::vector<SessionMeta> out;
  {
    auto chats = table_->chats();
    out.reserve(chats.size());
    for (const auto& s : chats) out.push_back(s->meta_copy());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.created_at_ms < b.created_at_ms; });
  return out;
}

rt::awaitable<Result<std::vector<SessionMeta>>> Chats::stored_sessions() {
  auto op = rt::spawn_blocking([database = db_] { return database->list_sessions(); });
  auto rows = co_await std::move(op);
  co_return rows;
}

std::vector<ports::LiveChat> Chats::live_chats() {
  std::vector<std::pair<std::string, SessionPtr>> table;
  {
    table = table_->entries();
  }
  std::vector<ports::LiveChat> out;
  for (auto& [id, session] : table) {
    auto live = session->live_copy();
    if (!live || !live->handle) continue;
    auto meta = session->meta_copy();
    out.push_back({id, live->cwd, live->handle, std::max<std::uint64_t>(meta.created_at_ms, meta.last_activity_ms)});
  }
  return out;
}

SessionMeta Chats::present_meta(SessionMeta meta, const WorkspaceList::Index* workspaces) {
  std::optional<protocol::session::Capabilities> caps;
  if (auto c = capabilities(meta.id); c.ok()) caps = std::move(*c);
  std::optional<presentation::WorkspaceView> view;
  const std::string key = workspace_key(meta.host_id, meta.workspace_path);
  if (workspaces) {
    if (auto w = workspaces->find(key); w != workspaces->end())
      view = presentation::WorkspaceView{w->second.label, w->second.hidden_at};
  } else if (auto w = workspaces_->of_chat(meta)) {
    view = presentation::WorkspaceView{w->label, w->hidden_at};
  }
  presentation::meta(meta, caps, view, [this](std::string_view id) { return ports_.harness->agent_info(id); });
  return meta;
}

std::vector<SessionMeta> Chats::session_rows(bool include_hidden) {
  auto index = workspaces_->index();
  std::vector<SessionMeta> rows;
  for (auto& listed : list_sessions()) {
    SessionMeta meta = present_meta(std::move(listed), &index);
    if (!include_hidden) {
      if (meta.hidden_at) continue;
      // A chat started after its workspace was hidden stays listed.
      if (meta.workspace_hidden_at && *meta.workspace_hidden_at >= meta.created_at_ms) continue;
    }
    rows.push_back(std::move(meta));
  }
  return rows;
}

rt::awaitable<Result<void>> Chats::set_issue(std::string session_id, std::optional<protocol::issues::IssueLink> issue) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  // A client re-linking the same issue does not know its pull request: keep the one already linked.
  if (issue && !issue->pr) {
    auto linked = session->read_meta([](const SessionMeta& m) { return m.issue; });
    if (linked && linked->provider == issue->provider && linked->key == issue->key) issue->pr = linked->pr;
  }
  ev::EventPayload payload = ev::SessionIssue{std::move(issue)};
  auto op = apply_event(session_id, session, std::move(payload), std::nullopt, false);
  auto applied = co_await std::move(op);
  if (!applied.ok()) co_return internal("saving the issue link: " + applied.error().to_string());
  co_return ok();
}

rt::awaitable<void> Chats::link_first_issue(std::string session_id, SessionPtr session,
                                              std::optional<protocol::issues::IssueLink> link) {
  if (!link) co_return;
  if (session->read_meta([](const SessionMeta& m) { return m.issue.has_value(); })) co_return;
  ev::EventPayload payload = ev::SessionIssue{std::move(*link)};
  auto op = on_event(session_id, session, std::move(payload));
  co_await std::move(op);
}

rt::awaitable<Result<void>> Chats::archive(std::string session_id) {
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
  {
    table_->erase_if_same(session_id, session);
  }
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
  auto unrecord = [database, session_id] { remove_process_row(*database, session_id); };
  auto unrecording = rt::spawn_blocking(std::move(unrecord));
  co_await std::move(unrecording);
  auto ending_tasks = session->tasks.stop();
  co_await std::move(ending_tasks);
  co_return ok();
}

rt::awaitable<Result<void>> Chats::delete_session(std::string session_id) {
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
    {
      table_->erase_if_same(session_id, session);
    }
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
    if (session) {
      table_->put_if_absent(session_id, session);
    }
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

std::uint64_t Chats::active_turns() { return engine::active_turns(*table_); }

rt::awaitable<void> Chats::shutdown() {
  std::vector<SessionPtr> all = table_->chats();
  {
    rt::TaskGroup stops;
    for (auto& s : all) stops.spawn(ex_, stop_at_exit(s));
    auto stopping = stops.drain();
    co_await std::move(stopping);
  }
  auto shared = runtimes_->stop_all();
  co_await std::move(shared);
  auto others = ports_.harness->stop_runtimes();
  co_await std::move(others);
  auto peers = ports_.collab->close_peers();
  co_await std::move(peers);
  // The chats' own tasks last: with its harness gone a chat's pump has ended meanwhile or ends now; what
  // is left (a title, a setup's wait) is cut short.
  for (auto& s : all) {
    auto stopping = s->tasks.stop();
    co_await std::move(stopping);
  }
}

}  // namespace qz::engine
