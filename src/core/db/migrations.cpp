// The numbered schema migrations. The list only grows: an entry, once shipped, is never edited, because
// files in the field have recorded it. Numbers 5 and 14 were never used.

#include <array>
#include <string>

#include "core/db/db.hpp"
#include "core/paths.hpp"

namespace qz::core::db {

namespace {

// Brings a database file up to the current schema by walking a fixed list of numbered SQL scripts
// in array order. An entry whose number is not in the migrations table is run and its number
// inserted in one transaction, so schema and record move together. A failure stops the walk with
// the earlier entries committed, and the next call resumes at the one that failed. The migrations
// table must exist beforehand, because the walk starts by reading it and no entry creates it.
struct Migration {
  // Decides only whether an entry has run; the order of running is the position in the array. A
  // number used twice would make the second entry count as done once the first commits.
  std::int64_t version;
  // May hold several statements. It needs no BEGIN or COMMIT of its own, because it runs inside
  // the transaction the runner has opened.
  const char* sql;
};

// Order matters, since later entries build on earlier ones: 18 alters the usage tables that 7
// creates, and 21 fills usage_samples.model from session.model, leaving NULL where the session is
// gone or its model is empty. The size must match: 21 numbers less the two unused give 19, and a
// larger size would compile and leave a trailing entry with version 0 and a null script. SQLite
// accepts an added NOT NULL column only with a non-null default, which the older rows then take,
// as with retries and source.
constexpr std::array<Migration, 19> kMigrations{{
    {1, R"sql(
CREATE TABLE host (
  id TEXT PRIMARY KEY,
  alias TEXT NOT NULL,
  ssh_target TEXT,
  label TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_seen INTEGER,
  qz_version TEXT
);
CREATE TABLE workspace (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  path TEXT NOT NULL,
  vcs_root TEXT,
  label TEXT
);
CREATE TABLE session (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  harness TEXT NOT NULL,
  harness_session_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  model TEXT,
  branch TEXT,
  parent_id TEXT,
  created_at INTEGER NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0,
  archived_at INTEGER
);
CREATE TABLE process (
  session_id TEXT PRIMARY KEY,
  pid INTEGER NOT NULL,
  pgid INTEGER NOT NULL,
  argv_hash TEXT NOT NULL,
  started_at INTEGER NOT NULL
);
CREATE TABLE approval (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  subject TEXT NOT NULL,
  status TEXT NOT NULL,
  decided_at INTEGER
);
CREATE TABLE worktree (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  branch TEXT NOT NULL,
  path TEXT NOT NULL,
  base_ref TEXT NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE task (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  worktree_id TEXT,
  status TEXT NOT NULL,
  spec TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE task_event (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT
);
)sql"},
    {2, R"sql(
ALTER TABLE task ADD COLUMN updated_at INTEGER;
ALTER TABLE task ADD COLUMN last_error TEXT;
ALTER TABLE task ADD COLUMN worktree_path TEXT;
ALTER TABLE task ADD COLUMN branch TEXT;
ALTER TABLE task ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;
)sql"},
    {3, "ALTER TABLE session ADD COLUMN approval_mode TEXT;"},
    {4, "ALTER TABLE session ADD COLUMN agent TEXT;"},
    {6, R"sql(
ALTER TABLE session ADD COLUMN hidden_at INTEGER;
ALTER TABLE session ADD COLUMN pinned_at INTEGER;
ALTER TABLE session ADD COLUMN last_seen_seq INTEGER;
ALTER TABLE workspace ADD COLUMN hidden_at INTEGER;
)sql"},
    {7, R"sql(
CREATE TABLE usage_samples (
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  project TEXT NOT NULL,
  ts INTEGER NOT NULL,
  tokens INTEGER NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  cost_usd REAL,
  cost_is_estimate INTEGER NOT NULL
);
CREATE INDEX usage_samples_ts ON usage_samples(ts);
CREATE TABLE usage_baseline (
  session_id TEXT PRIMARY KEY,
  tokens INTEGER NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  cost_usd REAL
);
ALTER TABLE session ADD COLUMN limit_wait TEXT;
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql"},
    {8, "ALTER TABLE session ADD COLUMN issue TEXT;"},
    {9, "ALTER TABLE session ADD COLUMN parent_ref TEXT;"},
    {10, R"sql(
CREATE TABLE push_device (
  device_id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  "grant" TEXT NOT NULL,
  pubkey BLOB NOT NULL,
  label TEXT NOT NULL,
  host_id TEXT NOT NULL,
  muted INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE push_mute (
  session_id TEXT PRIMARY KEY
);
)sql"},
    {11, "ALTER TABLE session ADD COLUMN effort TEXT;"},
    {12, R"sql(
CREATE TABLE worktree_port_block (
  path TEXT PRIMARY KEY,
  base INTEGER NOT NULL,
  size INTEGER NOT NULL
);
ALTER TABLE workspace ADD COLUMN worktree_choice TEXT;
)sql"},
    {13, R"sql(
ALTER TABLE session ADD COLUMN reviewed_seq INTEGER;
CREATE TABLE review_draft (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  checkout TEXT NOT NULL,
  path TEXT,
  line_start INTEGER NOT NULL,
  line_end INTEGER NOT NULL,
  side TEXT NOT NULL,
  excerpt TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX review_draft_session ON review_draft(session_id);
CREATE TABLE review_chat (
  session_id TEXT PRIMARY KEY,
  origin_session_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX review_chat_origin ON review_chat(origin_session_id);
)sql"},
    {15, "ALTER TABLE session ADD COLUMN account TEXT;"},
    {16, "DELETE FROM workspace WHERE host_id <> 'local';"},
    {17, R"sql(
ALTER TABLE review_draft ADD COLUMN delivery_id TEXT;
CREATE TABLE review_delivery (
  session_id TEXT NOT NULL,
  id TEXT NOT NULL,
  reviewed_seq INTEGER NOT NULL,
  content TEXT NOT NULL,
  result TEXT,
  completed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, id)
);
)sql"},
    {18, R"sql(
ALTER TABLE usage_samples ADD COLUMN reported_kinds INTEGER;
ALTER TABLE usage_samples ADD COLUMN reasoning_tokens INTEGER;
ALTER TABLE usage_samples ADD COLUMN token_breakdown_complete INTEGER;
ALTER TABLE usage_samples ADD COLUMN input_cost REAL;
ALTER TABLE usage_samples ADD COLUMN output_cost REAL;
ALTER TABLE usage_samples ADD COLUMN cache_read_cost REAL;
ALTER TABLE usage_samples ADD COLUMN cache_write_cost REAL;
ALTER TABLE usage_baseline ADD COLUMN token_costs_epoch TEXT;
ALTER TABLE usage_baseline ADD COLUMN reported_kinds INTEGER;
ALTER TABLE usage_baseline ADD COLUMN reasoning_tokens INTEGER;
ALTER TABLE usage_baseline ADD COLUMN token_breakdown_complete INTEGER;
ALTER TABLE usage_baseline ADD COLUMN input_cost REAL;
ALTER TABLE usage_baseline ADD COLUMN output_cost REAL;
ALTER TABLE usage_baseline ADD COLUMN cache_read_cost REAL;
ALTER TABLE usage_baseline ADD COLUMN cache_write_cost REAL;
)sql"},
    {19, R"sql(
CREATE TABLE collab_message (
  id TEXT PRIMARY KEY,
  sender_key TEXT NOT NULL,
  sender TEXT NOT NULL,
  sender_ref TEXT NOT NULL,
  sender_session TEXT,
  recipient TEXT NOT NULL,
  recipient_ref TEXT NOT NULL,
  recipient_session TEXT,
  text TEXT NOT NULL,
  reply_to TEXT,
  human INTEGER NOT NULL DEFAULT 0,
  hops INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  waiting TEXT,
  reason TEXT,
  recipient_seq INTEGER NOT NULL DEFAULT 0,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  update_seq INTEGER NOT NULL,
  consumed_via TEXT,
  wait_acked INTEGER NOT NULL DEFAULT 0,
  sender_acked_seq INTEGER NOT NULL DEFAULT 0,
  notify_machine TEXT,
  notify_pending INTEGER NOT NULL DEFAULT 0,
  UNIQUE (sender_key, request_id)
);
CREATE INDEX collab_message_inbox ON collab_message(recipient_session, state, recipient_seq);
CREATE INDEX collab_message_outbox ON collab_message(sender_session, update_seq);
CREATE INDEX collab_message_update ON collab_message(update_seq);
CREATE TABLE collab_reception (
  session_id TEXT PRIMARY KEY,
  paused_at_ms INTEGER NOT NULL
);
CREATE TABLE collab_external (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  attached_at_ms INTEGER NOT NULL
);
)sql"},
    {20, "ALTER TABLE push_device ADD COLUMN source TEXT NOT NULL DEFAULT 'direct';"},
    {21, R"sql(
ALTER TABLE usage_samples ADD COLUMN model TEXT;
UPDATE usage_samples SET model = (SELECT NULLIF(s.model, '') FROM session s WHERE s.id = usage_samples.session_id);
)sql"},
}};

}  // namespace

// Another process may open the same file at the same moment (the task runner next to the serve command).
// So whether a migration is due is decided inside the write transaction that applies it: of two openers,
// the second waits for the first's commit, then finds the version recorded and applies nothing.
Result<void> run_migrations(sql::Connection& conn) {
  // Used twice for an entry that looks due, first without the write lock and again inside the
  // transaction. It looks for this exact version and not for the highest one, so an entry missing
  // between recorded ones would still be applied.
  auto recorded = [&](const Migration& m) -> Result<bool> {
    QZ_TRY(auto q, conn.prepare("SELECT version FROM migrations WHERE version = ?1"));
    q.bind(1, m.version);
    return q.step();
  };
  // In a file that has recorded everything up to 20, the first 18 entries are skipped and only 21
  // runs; with an empty migrations table all 19 run, each in its own transaction.
  for (const Migration& m : kMigrations) {
    // A recorded version stays recorded, so a read without the write lock may skip it.
    QZ_TRY(bool applied, recorded(m));
    if (applied) continue;
    const std::string v = std::to_string(m.version);
    auto tx = conn.begin();
    if (!tx.ok()) return std::move(tx).error().context("opening transaction for migration " + v);
    // This second read is the one that counts, since the first may be stale by the time the
    // transaction opens. Without it, two openers could both find 3 missing, and the later one
    // would fail on adding a column that already exists.
    QZ_TRY(applied, recorded(m));
    if (applied) continue;  // another opener applied it while this one waited; the guard rolls back
    // An error here returns while tx is still open, and its guard undoes the statements of the
    // script that did run; SQLite rolls back CREATE and ALTER TABLE like other writes.
    if (auto r = conn.exec(m.sql); !r.ok()) return std::move(r).error().context("applying migration " + v);
    {
      // Recorded in the same transaction as the script. If it had a transaction of its own, a
      // crash between the two would leave the schema changed but unrecorded, and the next start
      // would run the script again. The block also ends the statement's life before the commit.
      auto ins = conn.prepare_once("INSERT INTO migrations (version, applied_at_ms) VALUES (?1, ?2)");
      if (!ins.ok()) return std::move(ins).error().context("recording migration " + v);
      ins->bind(1, m.version).bind(2, static_cast<std::int64_t>(now_ms()));
      if (auto r = ins->run(); !r.ok()) return std::move(r).error().context("recording migration " + v);
    }
    // The loop does not move on past a failed commit, so no entry runs on top of one that was
    // lost.
    if (auto r = tx->commit(); !r.ok()) return std::move(r).error().context("committing migration " + v);
  }
  return ok();
}

}  // namespace qz::core::db
