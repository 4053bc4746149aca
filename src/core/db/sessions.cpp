// Session rows: the stored half of the engine's session record, the viewer columns set one at a time, and
// the removal of a session with the rows that belong to it.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/db/sessions.hpp"
#include "core/db/internal.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/json/json.hpp"

namespace qz::core::db {

namespace {

using protocol::session::SessionMeta;

#define QZ_SESSION_COLUMNS                                                                                     \
  "SELECT s.id, w.host_id, w.path, s.harness, s.title, s.state, s.model, s.branch, s.created_at, s.last_seq, " \
  "s.archived_at, (SELECT COUNT(*) FROM approval a WHERE a.session_id = s.id AND a.status = 'pending'), "      \
  "s.approval_mode, s.agent, s.hidden_at, s.pinned_at, s.last_seen_seq, s.limit_wait, s.issue, s.parent_ref, " \
  "s.effort, s.reviewed_seq, s.account"
#define QZ_SESSION_FROM " FROM session s JOIN workspace w ON w.id = s.workspace_id"
constexpr const char* kSessionSelect = QZ_SESSION_COLUMNS QZ_SESSION_FROM;
// Start-up's listing: the record's columns, then the row's workspace id (column 23).
constexpr const char* kSessionRecordSelect = QZ_SESSION_COLUMNS ", s.workspace_id" QZ_SESSION_FROM;
#undef QZ_SESSION_COLUMNS
#undef QZ_SESSION_FROM

std::optional<std::uint64_t> as_u64(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

protocol::ids::SessionState state_from(std::string_view s) {
  if (s == "running") return protocol::ids::SessionState::running;
  if (s == "requires_action") return protocol::ids::SessionState::requires_action;
  return protocol::ids::SessionState::idle;
}

}  // namespace

SessionMeta row_to_meta(sql::Stmt& s) {
  SessionMeta m;
  m.id = s.text(0);
  m.host_id = s.text(1);
  m.workspace_path = s.text(2);
  // A stored text that names no harness leaves the record's own fallback.
  if (auto harness = protocol::ids::harness_from_str(s.text(3)); harness.ok()) m.harness = *harness;
  m.title = s.text(4);
  m.state = state_from(s.text(5));
  m.model = s.opt_text(6);
  m.branch = s.opt_text(7);
  m.created_at_ms = static_cast<std::uint64_t>(s.i64(8));
  m.last_activity_ms = m.created_at_ms;
  m.last_prompt_ms = m.created_at_ms;
  m.last_seq = static_cast<std::uint64_t>(s.i64(9));
  m.archived = !s.is_null(10);
  m.pending_approvals = static_cast<std::uint32_t>(s.i64(11));
  m.approval_mode = s.opt_text(12).value_or(protocol::session::default_approval_mode());
  m.agent = s.opt_text(13);
  m.hidden_at = as_u64(s.opt_i64(14));
  m.pinned_at = as_u64(s.opt_i64(15));
  m.last_seen_seq = as_u64(s.opt_i64(16));
  // Stored JSON that no longer reads is dropped; the rest of the record stands.
  if (auto t = s.opt_text(17)) m.limit_wait = protocol::usage::read_stored_limit_wait(*t);
  if (auto t = s.opt_text(18)) m.issue = protocol::issues::read_stored_issue(*t);
  if (auto t = s.opt_text(19)) {
    auto p = json::from_text<protocol::session::ParentRef>(*t);
    if (p.ok()) m.parent = std::move(p).value();
  }
  m.effort = s.opt_text(20);
  m.reviewed_seq = as_u64(s.opt_i64(21));
  m.account = s.opt_text(22);
  return m;
}

Result<std::optional<SessionMeta>> SessionStore::get_session(std::string_view id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(std::string(kSessionSelect) + " WHERE s.id = ?1"));
  s.bind(1, id);
  return detail::first(s, row_to_meta).context("querying session");
}

namespace {

// Every session row, oldest first, each read by `read`; the caller holds the connection's mutex.
template <class Read>
auto collect_sessions(sql::Connection& conn, Read&& read)
    -> Result<std::vector<decltype(read(std::declval<sql::Stmt&>()))>> {
  // A record is large: counted first, the list is filled in place instead of being moved as it grows.
  std::size_t rows = 0;
  {
    QZ_TRY(auto c, conn.prepare("SELECT COUNT(*) FROM session"));
    QZ_TRY(bool row, c.step());
    if (row) rows = static_cast<std::size_t>(std::max<std::int64_t>(0, c.i64(0)));
  }
  QZ_TRY(auto s, conn.prepare(std::string(kSessionSelect) + " ORDER BY s.created_at"));
  return detail::collect(s, read, "listing sessions", rows);
}

}  // namespace

Result<std::vector<SessionMeta>> SessionStore::list_sessions() {
  std::lock_guard lk(mu_);
  return collect_sessions(conn_, row_to_meta);
}

namespace {

struct StoredJson {
  std::optional<std::string> issue;
  std::optional<std::string> parent_ref;
};

StoredJson stored_json(const SessionMeta& m) {
  StoredJson j;
  if (m.issue) j.issue = json::to_text(*m.issue);
  if (m.parent) j.parent_ref = json::to_text(*m.parent);
  return j;
}

std::optional<std::uint64_t> archived_at(const SessionMeta& m) {
  // Archiving keeps the creation time in the column: only NULL-or-not is read back.
  return m.archived ? std::optional<std::uint64_t>(m.created_at_ms) : std::nullopt;
}

}  // namespace

Result<void> SessionStore::upsert_session(const SessionMeta& m) {
  std::lock_guard lk(mu_);
  return upsert_session_locked(m);
}

Result<void> SessionStore::upsert_sessions(const std::vector<SessionMeta>& metas) {
  std::vector<const SessionMeta*> each;
  each.reserve(metas.size());
  for (const auto& m : metas) each.push_back(&m);
  return upsert_each(each);
}

namespace {

// The stored columns that upsert_session_locked writes over an existing chat row, every row at once, and
// those of the workspace rows (a few, read apart: a join would look one up per chat).
constexpr const char* kWrittenColumns =
    "SELECT id, workspace_id, harness, title, state, model, branch, approval_mode, agent, issue, effort, last_seq, "
    "archived_at FROM session";
constexpr const char* kWorkspaceColumns = "SELECT id, host_id, path FROM workspace";

// Column values as one comparable text: each one's type, then its length and bytes or its integer. One is
// reused from row to row.
class Image {
 public:
  void clear() { out_.clear(); }
  std::string_view view() const { return out_; }
  void text(std::optional<std::string_view> v) {
    if (!v) {
      out_.push_back('N');
      return;
    }
    out_.push_back('T');
    put(static_cast<std::uint64_t>(v->size()));
    out_.append(*v);
  }
  void integer(std::int64_t v) {
    out_.push_back('I');
    put(static_cast<std::uint64_t>(v));
  }
  // A stored value of column `col` as it is.
  void column(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
      case SQLITE_NULL: out_.push_back('N'); break;
      case SQLITE_INTEGER: integer(sqlite3_column_int64(st, col)); break;
      case SQLITE_TEXT:
        text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                              static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
        break;
      default: out_.push_back('X'); break;  // never what an upsert writes
    }
  }

 private:
  void put(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  std::string out_;
};

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// The session columns as upserting `m` writes them over an existing row, in kWrittenColumns' order.
void write_image(Image& image, const SessionMeta& m, const std::string& workspace_id) {
  const StoredJson j = stored_json(m);
  image.clear();
  image.text(workspace_id);
  image.text(protocol::ids::harness_name(m.harness));
  image.text(m.title);
  image.text(protocol::ids::state_name(m.state));
  image.text(view(m.model));
  image.text(view(m.branch));
  image.text(m.approval_mode);
  image.text(view(m.agent));
  image.text(view(j.issue));
  image.text(view(m.effort));
  image.integer(static_cast<std::int64_t>(m.last_seq));
  image.text(std::nullopt);  // archived_at of a chat not archived
}

// A text column, or none when it holds another type.
std::optional<std::string_view> text_at(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                          static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

// The listed row's stored columns that an upsert writes, as write_image makes them, then its workspace
// row's host and path; from the columns of kSessionRecordSelect, before any is read another way.
void listed_image(Image& image, sqlite3_stmt* st) {
  image.clear();
  for (int col : {23, 3, 4, 5, 6, 7, 12, 13, 18, 20, 9, 10, 1, 2}) image.column(st, col);
}

// What upserting `m` would leave in the columns listed_image takes.
void upserted_image(Image& image, const SessionMeta& m) {
  write_image(image, m, protocol::ids::workspace_key(m.host_id, m.workspace_path));
  image.text(m.host_id);
  image.text(m.workspace_path);
}

}  // namespace

Result<void> SessionStore::each_session_record(
    const std::function<void(std::size_t)>& rows,
    const std::function<void(std::unique_ptr<SessionMeta>, std::string)>& take) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  {
    QZ_TRY(auto c, conn_.prepare("SELECT COUNT(*) FROM session"));
    QZ_TRY(bool row, c.step());
    rows(row ? static_cast<std::size_t>(std::max<std::int64_t>(0, c.i64(0))) : 0);
  }
  // Unsorted: sorting every row first would hold back the first one until the last was read.
  QZ_TRY(auto s, conn_.prepare(kSessionRecordSelect));
  Image image;
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return std::move(row).error().context("listing sessions");
    if (!*row) break;
    listed_image(image, s.raw());
    auto record = std::make_unique<SessionMeta>(row_to_meta(s));
    if (s.failed()) return s.take_error().context("listing sessions");
    take(std::move(record), std::string(image.view()));
  }
  return tx.commit();
}

bool SessionStore::as_listed(const SessionMeta& m, std::string_view listed) {
  // Written otherwise than its image says (archived, or a seq beyond SQLite's integers): never taken as kept.
  if (m.archived || m.last_seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  thread_local Image image;
  upserted_image(image, m);
  return image.view() == listed;
}

Result<void> SessionStore::upsert_each(std::span<const SessionMeta* const> metas, std::span<const bool> unchanged) {
  if (unchanged.size() != metas.size()) return Error(ErrorKind::other, "upsert_each: a flag for each record");
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  WrittenWorkspaces written;
  std::unordered_set<std::string_view> written_chats;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const SessionMeta* m = metas[i];
    if (unchanged[i] && !written_chats.contains(m->id)) {
      // Its workspace row is as listed unless the batch wrote another spelling of it.
      if (written.empty()) continue;
      auto given = written.find(protocol::ids::workspace_key(m->host_id, m->workspace_path));
      if (given == written.end() || (given->second.first == m->host_id && given->second.second == m->workspace_path))
        continue;
    }
    written_chats.insert(m->id);
    QZ_TRY_VOID(upsert_session_locked(*m, &written));
  }
  return tx.commit();
}

Result<void> SessionStore::upsert_each(std::span<const SessionMeta* const> metas) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  // A start-up after a clean stop finds nearly every row as it would write it: one read of every row costs
  // far less than writing each again, and a row that would not change is left alone.
  // Chat id -> its session columns' image, both in one block: two allocations a row cost a start-up of
  // thousands of chats more than the comparisons save.
  std::string block;
  std::unordered_map<std::string_view, std::string_view> stored;
  std::unordered_map<std::string, std::pair<std::string, std::string>> workspaces;  // id -> host, path
  if (metas.size() > 1) {
    QZ_TRY(auto w, conn_.prepare(kWorkspaceColumns));
    for (;;) {
      QZ_TRY(bool row, w.step());
      if (!row) break;
      sqlite3_stmt* st = w.raw();
      const auto id = text_at(st, 0), host = text_at(st, 1), path = text_at(st, 2);
      if (id && host && path)
        workspaces.insert_or_assign(std::string(*id), std::pair(std::string(*host), std::string(*path)));
    }
    QZ_TRY(auto s, conn_.prepare(kWrittenColumns));
    Image image;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;  // each row's id and image, one after the other
    sizes.reserve(metas.size());
    for (;;) {
      QZ_TRY(bool row, s.step());
      if (!row) break;
      sqlite3_stmt* st = s.raw();
      const auto id = text_at(st, 0);
      if (!id) continue;
      image.clear();
      for (int col = 1; col <= 12; ++col) image.column(st, col);
      block.append(*id).append(image.view());
      sizes.emplace_back(id->size(), image.view().size());
    }
    // Viewed once the block no longer moves.
    stored.reserve(sizes.size());
    std::size_t at = 0;
    for (const auto& [id, columns] : sizes) {
      stored.insert_or_assign(std::string_view(block).substr(at, id), std::string_view(block).substr(at + id, columns));
      at += id + columns;
    }
  }
  // Chats mostly share a few workspaces: each of their rows is written once, not once per chat.
  WrittenWorkspaces written;
  Image image;
  for (const SessionMeta* m : metas) {
    if (auto found = stored.find(m->id); found != stored.end()) {
      const std::string workspace_id = protocol::ids::workspace_key(m->host_id, m->workspace_path);
      // The workspace row as this batch left it when it wrote it, else as stored.
      bool same_workspace = false;
      if (auto given = written.find(workspace_id); given != written.end())
        same_workspace = given->second.first == m->host_id && given->second.second == m->workspace_path;
      else if (auto row = workspaces.find(workspace_id); row != workspaces.end())
        same_workspace = row->second.first == m->host_id && row->second.second == m->workspace_path;
      if (!m->archived && m->last_seq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          same_workspace) {
        write_image(image, *m, workspace_id);
        if (found->second == image.view()) continue;
      }
      // Written now: a second record of the same chat in the batch compares with nothing stale.
      stored.erase(found);
    }
    QZ_TRY_VOID(upsert_session_locked(*m, &written));
  }
  return tx.commit();
}

Result<void> SessionStore::upsert_session_locked(const SessionMeta& m, WrittenWorkspaces* written) {
  const StoredJson j = stored_json(m);
  const std::string workspace_id = protocol::ids::workspace_key(m.host_id, m.workspace_path);
  std::optional<std::string_view> parent_id;
  if (m.parent) parent_id = m.parent->session_id;
  bool write_workspace = true;
  if (written) {
    auto [at, added] = written->try_emplace(workspace_id, m.host_id, m.workspace_path);
    if (!added) {
      write_workspace = at->second.first != m.host_id || at->second.second != m.workspace_path;
      if (write_workspace) at->second = {m.host_id, m.workspace_path};
    }
  }
  if (write_workspace) {
    QZ_TRY(auto s, conn_.prepare("INSERT INTO workspace (id, host_id, path, vcs_root, label) "
                                 "VALUES (?1, ?2, ?3, NULL, NULL) "
                                 "ON CONFLICT(id) DO UPDATE SET host_id = excluded.host_id, path = excluded.path"));
    s.bind(1, workspace_id).bind(2, m.host_id).bind(3, m.workspace_path);
    QZ_TRY_VOID(s.run());
  }
  QZ_TRY(auto s,
         conn_.prepare("INSERT INTO session (id, workspace_id, harness, harness_session_id, title, state, model, "
                       "branch, parent_id, created_at, last_seq, archived_at, approval_mode, agent, issue, parent_ref, "
                       "effort) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                       "ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, "
                       "harness = excluded.harness, title = excluded.title, state = excluded.state, "
                       "model = excluded.model, branch = excluded.branch, last_seq = excluded.last_seq, "
                       "archived_at = excluded.archived_at, approval_mode = excluded.approval_mode, "
                       "agent = excluded.agent, issue = excluded.issue, effort = excluded.effort"));
  s.bind(1, m.id).bind(2, workspace_id).bind(3, protocol::ids::harness_name(m.harness)).bind(4, m.title);
  s.bind(5, protocol::ids::state_name(m.state)).bind(6, m.model).bind(7, m.branch).bind(8, parent_id);
  s.bind(9, m.created_at_ms).bind(10, m.last_seq).bind(11, archived_at(m)).bind(12, m.approval_mode);
  s.bind(13, m.agent).bind(14, j.issue).bind(15, j.parent_ref).bind(16, m.effort);
  return s.run();
}

Result<bool> SessionStore::update_session(const SessionMeta& m) {
  const StoredJson j = stored_json(m);
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare("UPDATE session SET title = ?2, state = ?3, model = ?4, branch = ?5, last_seq = ?6, "
                       "archived_at = ?7, approval_mode = ?8, agent = ?9, issue = ?10, effort = ?11 WHERE id = ?1"));
  s.bind(1, m.id).bind(2, m.title).bind(3, protocol::ids::state_name(m.state)).bind(4, m.model).bind(5, m.branch);
  s.bind(6, m.last_seq).bind(7, archived_at(m)).bind(8, m.approval_mode).bind(9, m.agent).bind(10, j.issue);
  s.bind(11, m.effort);
  QZ_TRY_VOID(s.run());
  return conn_.changes() > 0;
}

Result<void> SessionStore::delete_session(std::string_view id) {
  // One transaction: a failure leaves every row of the chat, so the caller can keep the chat whole.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM session WHERE id = ?1",
      "DELETE FROM process WHERE session_id = ?1",
      "DELETE FROM approval WHERE session_id = ?1",
      "DELETE FROM review_draft WHERE session_id = ?1",
      "DELETE FROM review_delivery WHERE session_id = ?1",
      "DELETE FROM usage_baseline WHERE session_id = ?1",
  };
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  for (const char* sql : kDeletes) {
    QZ_TRY(auto s, conn_.prepare(sql));
    s.bind(1, id);
    QZ_TRY_VOID(s.run());
  }
  return tx.commit();
}

Result<bool> SessionStore::set_session_column(SessionColumn column, std::string_view id,
                                              std::optional<std::int64_t> value) {
  // One fixed statement per column: no column name is ever formatted into SQL.
  const char* sql = nullptr;
  switch (column) {
    case SessionColumn::hidden_at: sql = "UPDATE session SET hidden_at = ?2 WHERE id = ?1"; break;
    case SessionColumn::pinned_at: sql = "UPDATE session SET pinned_at = ?2 WHERE id = ?1"; break;
    case SessionColumn::last_seen_seq: sql = "UPDATE session SET last_seen_seq = ?2 WHERE id = ?1"; break;
    case SessionColumn::reviewed_seq: sql = "UPDATE session SET reviewed_seq = ?2 WHERE id = ?1"; break;
  }
  if (!sql) return Error(ErrorKind::invalid_params, "unknown session column");
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(sql));
  s.bind(1, id).bind(2, value);
  QZ_TRY_VOID(s.run());
  return conn_.changes() > 0;
}

Result<bool> SessionStore::set_session_account(std::string_view id, std::optional<std::string_view> account) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE session SET account = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, account);
  QZ_TRY_VOID(s.run());
  return conn_.changes() > 0;
}

Result<std::optional<std::string>> SessionStore::get_harness_session_id(std::string_view id) {
  std::lock_guard lk(mu_);
  constexpr const char* kCtx = "querying session.harness_session_id";
  auto s = conn_.prepare("SELECT harness_session_id FROM session WHERE id = ?1");
  if (!s.ok()) return std::move(s).error().context(kCtx);
  s->bind(1, id);
  auto v = detail::first(*s, [](sql::Stmt& r) { return r.opt_text(0); });
  if (!v.ok()) return std::move(v).error().context(kCtx);
  return v->value_or(std::nullopt);
}

Result<void> SessionStore::set_harness_session_id(std::string_view id, std::string_view harness_session_id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE session SET harness_session_id = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, harness_session_id);
  QZ_TRY_VOID(s.run());
  if (conn_.changes() == 0)
    return Error(ErrorKind::not_found, "no session row " + std::string(id) + " to record harness_session_id on");
  return ok();
}

Result<bool> SessionStore::set_session_limit_wait(std::string_view id,
                                                  const std::optional<protocol::usage::LimitWait>& wait) {
  // The JSON text is made before the mutex is taken.
  std::optional<std::string> text;
  if (wait) text = json::to_text(*wait);
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("UPDATE session SET limit_wait = ?2 WHERE id = ?1"));
  s.bind(1, id).bind(2, text);
  QZ_TRY_VOID(s.run());
  return conn_.changes() > 0;
}

}  // namespace qz::core::db
