// The chat table's look-ups: one chat by its id, the loaded chats as a list, and a chat's record as clients
// see it.

#include <algorithm>

#include "adapters/family.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/presentation/meta.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

ChatTable::ChatTable(rt::Executor ex, fs::path data_dir, std::shared_ptr<core::db::SessionStore> db,
                     std::shared_ptr<core::db::UsageStore> usage, std::shared_ptr<core::db::ProcessStore> processes,
                     std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports,
                     std::shared_ptr<SessionTable> sessions, std::shared_ptr<Approvals> approvals,
                     std::shared_ptr<Workspaces> workspaces, std::shared_ptr<Worktrees> worktrees)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      usage_(std::move(usage)),
      processes_(std::move(processes)),
      subs_(std::move(subs)),
      ports_(ports),
      sessions_(std::move(sessions)),
      approvals_(std::move(approvals)),
      workspaces_(std::move(workspaces)),
      worktrees_(std::move(worktrees)) {}

// The engine:: qualifier is needed here and in the other forwarders of this class: inside a
// member, the bare name would find the member itself and hide the free function.
fs::path ChatTable::session_dir(std::string_view id) const { return engine::session_dir(data_dir_, id); }

Result<LiveAdapter> ChatTable::require_live(const SessionPtr& session, std::string_view id) {
  return engine::require_live(*db_, data_dir_, session, id);
}

// Reads the database, not the session table, so it can answer for a chat that is stored but not
// loaded; get_session sees loaded chats only.
Result<std::optional<SessionMeta>> ChatTable::stored_session(std::string_view id) { return db_->get_session(id); }

Result<std::optional<std::string>> ChatTable::resume_id(const SessionMeta& meta) {
  return engine::resume_id(*db_, data_dir_, meta);
}

Result<std::optional<std::string>> ChatTable::resume_id(DaemonSession& session) {
  return engine::resume_id(*db_, data_dir_, session);
}

// Answers a copy of the record, so later changes to the chat don't show in it; nullopt when the id
// isn't in the table.
std::optional<SessionMeta> ChatTable::get_session(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return std::nullopt;
  return s->meta_copy();
}

SessionPtr ChatTable::get_daemon_session(std::string_view id) { return sessions_->find(id); }

Result<SessionPtr> ChatTable::require_session(std::string_view id) {
  if (SessionPtr s = get_daemon_session(id)) return s;
  return not_found("unknown session " + std::string(id));
}

// A running harness is asked through its adapter. A stopped chat gets default capabilities with
// only `fork` filled in, from the family of its recorded harness. An id that isn't loaded is a
// not_found error, which present_meta turns into absent capabilities.
Result<protocol::session::Capabilities> ChatTable::capabilities(std::string_view id) {
  SessionPtr s = get_daemon_session(id);
  if (!s) return not_found("unknown session " + std::string(id));
  if (auto live = s->live_copy()) return live->adapter->capabilities(*live->handle);
  protocol::session::Capabilities caps;
  caps.fork = adapters::family::of(s->read_meta([](const auto& m) { return m.harness; })).forks_when_stopped();
  return caps;
}

Result<protocol::session::Capabilities> ChatTable::presented_capabilities(std::string_view session_id) {
  auto caps = capabilities(session_id);
  if (caps.ok()) model_presentation::normalize_capabilities(*caps);
  return caps;
}

std::uint64_t ChatTable::active_turns() { return engine::active_turns(*sessions_); }

std::vector<SessionMeta> ChatTable::list_sessions() {
  std::vector<SessionMeta> out;
  {
    auto chats = sessions_->chats();
    out.reserve(chats.size());
    for (const auto& s : chats) out.push_back(s->meta_copy());
  }
  // Oldest first, by the same key as list_order uses for the kept rows; chats created in the same
  // millisecond keep the order the table gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.created_at_ms < b.created_at_ms; });
  return out;
}

rt::awaitable<Result<std::vector<SessionMeta>>> ChatTable::stored_sessions() {
  // The task captures its own shared pointer to the store, not `this`, so the store outlives the
  // read even if the table goes away meanwhile.
  auto op = rt::spawn_blocking([database = db_] { return database->list_sessions(); });
  auto rows = co_await std::move(op);
  co_return rows;
}

std::vector<ports::LiveChat> ChatTable::live_chats() {
  std::vector<std::pair<std::string, SessionPtr>> table = sessions_->entries();
  std::vector<ports::LiveChat> out;
  for (auto& [id, session] : table) {
    auto live = session->live_copy();
    // A chat without a harness, or whose live copy has no handle, is left out.
    if (!live || !live->handle) continue;
    auto meta = session->meta_copy();
    // The later of the two times counts: a chat created at 500 with a last activity of 0 is
    // reported with 500.
    out.push_back({id, live->cwd, live->handle, std::max<std::uint64_t>(meta.created_at_ms, meta.last_activity_ms)});
  }
  return out;
}

// Works on its own copy of the record. Callers presenting many rows pass one index for all of
// them; with null, the workspace is looked up for this chat alone.
SessionMeta ChatTable::present_meta(SessionMeta meta, const WorkspaceList::Index* workspaces) {
  std::optional<protocol::session::Capabilities> caps;
  if (auto c = capabilities(meta.id); c.ok()) caps = std::move(*c);
  std::optional<presentation::WorkspaceView> view;
  const std::string key = workspace_key(meta.host_id, meta.workspace_path);
  // A folder missing from a given index leaves the view empty; there is no second look-up in
  // workspaces_.
  if (workspaces) {
    if (auto w = workspaces->find(key); w != workspaces->end())
      view = presentation::WorkspaceView{w->second.label, w->second.hidden_at};
  } else if (auto w = workspaces_->of_chat(meta)) {
    view = presentation::WorkspaceView{w->label, w->hidden_at};
  }
  presentation::meta(meta, caps, view, [this](std::string_view id) { return ports_.harness->agent_info(id); });
  return meta;
}

std::vector<SessionMeta> ChatTable::session_rows(bool include_hidden) {
  auto index = workspaces_->index();
  std::vector<SessionMeta> rows;
  for (auto& listed : list_sessions()) {
    SessionMeta meta = present_meta(std::move(listed), &index);
    // Tested after present_meta, since the workspace's hidden time is read from the presented
    // record. With a workspace hidden at 100, chats created at 90 or 100 drop out and one created
    // at 120 stays. shown_chunk applies the same rule to the kept rows, so a change to one belongs
    // in both.
    if (!include_hidden) {
      if (meta.hidden_at) continue;
      // A chat started after its workspace was hidden stays listed.
      if (meta.workspace_hidden_at && *meta.workspace_hidden_at >= meta.created_at_ms) continue;
    }
    rows.push_back(std::move(meta));
  }
  return rows;
}

}  // namespace qz::engine
