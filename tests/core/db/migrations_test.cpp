// Opening the database file: connection settings, the migration run and its failure rules, the final
// schema, and the migrations that convert rows.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"
#include "core/db/push.hpp"
#include "core/db/tasks.hpp"

namespace qz::core::db {
namespace {

using testing::DbTest;
using testing::RawDb;
using testing::TempFolder;

// The numbering has gaps at 5 and 14, so neither the highest version nor the position in this list
// can stand in for the set of applied versions.
const std::vector<int> kVersions{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21};

// Sorted by version, so the result can be compared directly with kVersions.
std::vector<int> recorded_versions(RawDb& raw) {
  std::vector<int> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw.raw(), "SELECT version FROM migrations ORDER BY version", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int(s, 0));
  sqlite3_finalize(s);
  return out;
}

// Rows of a query, each as its columns joined by "|" (NULL written as "NULL").
std::vector<std::string> rows(RawDb& raw, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.raw(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i) line += "|";
      auto t = sqlite3_column_text(s, i);
      // SQLite returns a null pointer for NULL, which must not be appended to a string. A stored
      // text "NULL" would look the same in the output.
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(s);
  return out;
}

// Each column as "name TYPE[ NN][ =default][ pkN]".
std::vector<std::string> columns(RawDb& raw, const std::string& table) {
  std::vector<std::string> out;
  // The column name notnull is quoted because it is also an SQL keyword. Each row arrives as five
  // fields joined by bars.
  for (auto& r : rows(raw, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) {
    std::vector<std::string> f;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last field, which has no bar after it, is
    // pushed too. "retries|INTEGER|1|0|0" splits into five fields and becomes "retries INTEGER NN
    // =0". A bar inside a default value would shift the fields.
    for (std::size_t i = 0; i <= r.size(); ++i)
      if (i == r.size() || r[i] == '|') {
        f.push_back(r.substr(start, i - start));
        start = i + 1;
      }
    std::string c = f[0] + " " + f[1];
    if (f[2] == "1") c += " NN";
    if (f[3] != "NULL") c += " =" + f[3];
    // pk is the position of the column within the primary key, counted from 1, and 0 for other
    // columns. A key over two columns therefore shows as pk1 and pk2, as in review_delivery.
    if (f[4] != "0") c += " pk" + f[4];
    out.push_back(c);
  }
  return out;
}

// Each index as "origin:unique:col,col" plus its name for created ones.
std::vector<std::string> indexes(RawDb& raw, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : rows(raw, "SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "') ORDER BY name")) {
    // With three fields, the first and the last bar are enough to split the row:
    // "usage_samples_ts|0|c" gives the name, not unique, and origin c.
    auto p1 = r.find('|'), p2 = r.rfind('|');
    std::string name = r.substr(0, p1), uniq = r.substr(p1 + 1, p2 - p1 - 1), origin = r.substr(p2 + 1);
    std::string cols;
    // Ordered by position in the index, since the order of the columns decides which queries the
    // index can serve.
    for (auto& c : rows(raw, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno"))
      cols += (cols.empty() ? "" : ",") + c;
    // Origin is c for CREATE INDEX, u for a UNIQUE constraint and pk for a primary key. The name
    // is added for c alone, because SQLite makes up the names of the other two.
    out.push_back(origin + ":" + uniq + ":" + cols + (origin == "c" ? " " + name : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DbTest, FreshFileRecordsEveryMigrationAndHasTheFinalSchema) {
  EXPECT_EQ(recorded_versions(*raw_), kVersions);
  // A time stored in seconds, or a zero, would fall below this bound, so the check confirms that
  // real millisecond times are recorded.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM migrations WHERE applied_at_ms < 1600000000000"), "0");
  // WAL mode is stored in the database file, so this second connection sees what Db::open set.
  EXPECT_EQ(raw_->one("PRAGMA journal_mode"), "wal");

  // The complete schema after all migrations, in the notation of columns(). Column order counts: a
  // column added by ALTER TABLE comes last, so a new migration has to extend the end of its
  // table's list here.
  const std::map<std::string, std::vector<std::string>> expected_columns{
      {"migrations", {"version INTEGER pk1", "applied_at_ms INTEGER NN"}},
      {"host",
       {"id TEXT pk1", "alias TEXT NN", "ssh_target TEXT", "label TEXT", "enabled INTEGER NN =1", "last_seen INTEGER",
        "qz_version TEXT"}},
      {"workspace",
       {"id TEXT pk1", "host_id TEXT NN", "path TEXT NN", "vcs_root TEXT", "label TEXT", "hidden_at INTEGER",
        "worktree_choice TEXT"}},
      {"session",
       {"id TEXT pk1",
        "workspace_id TEXT NN",
        "harness TEXT NN",
        "harness_session_id TEXT",
        "title TEXT NN =''",
        "state TEXT NN",
        "model TEXT",
        "branch TEXT",
        "parent_id TEXT",
        "created_at INTEGER NN",
        "last_seq INTEGER NN =0",
        "archived_at INTEGER",
        "approval_mode TEXT",
        "agent TEXT",
        "hidden_at INTEGER",
        "pinned_at INTEGER",
        "last_seen_seq INTEGER",
        "limit_wait TEXT",
        "issue TEXT",
        "parent_ref TEXT",
        "effort TEXT",
        "reviewed_seq INTEGER",
        "account TEXT"}},
      {"process",
       {"session_id TEXT pk1", "pid INTEGER NN", "pgid INTEGER NN", "argv_hash TEXT NN", "started_at INTEGER NN"}},
      {"approval",
       {"id TEXT pk1", "session_id TEXT NN", "turn_id TEXT NN", "subject TEXT NN", "status TEXT NN",
        "decided_at INTEGER"}},
      {"worktree",
       {"id TEXT pk1", "workspace_id TEXT NN", "branch TEXT NN", "path TEXT NN", "base_ref TEXT NN", "status TEXT NN"}},
      {"worktree_port_block", {"path TEXT pk1", "base INTEGER NN", "size INTEGER NN"}},
      {"task",
       {"id TEXT pk1", "workspace_id TEXT NN", "worktree_id TEXT", "status TEXT NN", "spec TEXT NN",
        "created_at INTEGER NN", "updated_at INTEGER", "last_error TEXT", "worktree_path TEXT", "branch TEXT",
        "retries INTEGER NN =0"}},
      {"task_event", {"id TEXT pk1", "task_id TEXT NN", "at INTEGER NN", "kind TEXT NN", "detail TEXT"}},
      {"setting", {"key TEXT pk1", "value TEXT NN"}},
      {"push_device",
       {"device_id TEXT pk1", "platform TEXT NN", "grant TEXT NN", "pubkey BLOB NN", "label TEXT NN", "host_id TEXT NN",
        "muted INTEGER NN =0", "created_at INTEGER NN", "source TEXT NN ='direct'"}},
      {"push_mute", {"session_id TEXT pk1"}},
      {"usage_samples",
       {"session_id TEXT NN", "agent_id TEXT NN", "project TEXT NN", "ts INTEGER NN", "tokens INTEGER NN",
        "input INTEGER NN", "output INTEGER NN", "cache_read INTEGER NN", "cache_write INTEGER NN", "cost_usd REAL",
        "cost_is_estimate INTEGER NN", "reported_kinds INTEGER", "reasoning_tokens INTEGER",
        "token_breakdown_complete INTEGER", "input_cost REAL", "output_cost REAL", "cache_read_cost REAL",
        "cache_write_cost REAL", "model TEXT"}},
      {"usage_baseline",
       {"session_id TEXT pk1", "tokens INTEGER NN", "input INTEGER NN", "output INTEGER NN", "cache_read INTEGER NN",
        "cache_write INTEGER NN", "cost_usd REAL", "token_costs_epoch TEXT", "reported_kinds INTEGER",
        "reasoning_tokens INTEGER", "token_breakdown_complete INTEGER", "input_cost REAL", "output_cost REAL",
        "cache_read_cost REAL", "cache_write_cost REAL"}},
      {"review_draft",
       {"id TEXT pk1", "session_id TEXT NN", "checkout TEXT NN", "path TEXT", "line_start INTEGER NN",
        "line_end INTEGER NN", "side TEXT NN", "excerpt TEXT NN", "body TEXT NN", "created_at INTEGER NN",
        "delivery_id TEXT"}},
      {"review_chat", {"session_id TEXT pk1", "origin_session_id TEXT NN", "created_at INTEGER NN"}},
      {"review_delivery",
       {"session_id TEXT NN pk1", "id TEXT NN pk2", "reviewed_seq INTEGER NN", "content TEXT NN", "result TEXT",
        "completed INTEGER NN =0"}},
      {"collab_message",
       {"id TEXT pk1",
        "sender_key TEXT NN",
        "sender TEXT NN",
        "sender_ref TEXT NN",
        "sender_session TEXT",
        "recipient TEXT NN",
        "recipient_ref TEXT NN",
        "recipient_session TEXT",
        "text TEXT NN",
        "reply_to TEXT",
        "human INTEGER NN =0",
        "hops INTEGER NN =0",
        "state TEXT NN",
        "waiting TEXT",
        "reason TEXT",
        "recipient_seq INTEGER NN =0",
        "request_id TEXT NN",
        "payload_hash TEXT NN",
        "created_ms INTEGER NN",
        "updated_ms INTEGER NN",
        "update_seq INTEGER NN",
        "consumed_via TEXT",
        "wait_acked INTEGER NN =0",
        "sender_acked_seq INTEGER NN =0",
        "notify_machine TEXT",
        "notify_pending INTEGER NN =0"}},
      {"collab_reception", {"session_id TEXT pk1", "paused_at_ms INTEGER NN"}},
      {"collab_external", {"id TEXT pk1", "title TEXT NN", "attached_at_ms INTEGER NN"}},
  };
  std::vector<std::string> tables;
  for (auto& t : rows(*raw_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) tables.push_back(t);
  std::vector<std::string> expected_tables;
  // A std::map iterates in key order, which matches the ORDER BY name of the query above. A table
  // that is missing here or in the file makes the comparison fail.
  for (auto& [t, _] : expected_columns) expected_tables.push_back(t);
  EXPECT_EQ(tables, expected_tables);
  for (auto& [t, cols] : expected_columns) EXPECT_EQ(columns(*raw_, t), cols) << t;

  // Holds the tables that have more than the automatic index of a single-column key. The others
  // get their expectation worked out in the loop below.
  const std::map<std::string, std::vector<std::string>> expected_indexes{
      {"usage_samples", {"c:0:ts usage_samples_ts"}},
      {"review_draft", {"c:0:session_id review_draft_session", "pk:1:id"}},
      {"review_chat", {"c:0:origin_session_id review_chat_origin", "pk:1:session_id"}},
      {"review_delivery", {"pk:1:session_id,id"}},
      {"collab_message",
       {"c:0:recipient_session,state,recipient_seq collab_message_inbox",
        "c:0:sender_session,update_seq collab_message_outbox", "c:0:update_seq collab_message_update", "pk:1:id",
        "u:1:sender_key,request_id"}},
  };
  for (auto& [t, _] : expected_columns) {
    std::vector<std::string> want;
    if (auto it = expected_indexes.find(t); it != expected_indexes.end()) {
      // A listed table must name its automatic indexes as well, because the list replaces the
      // default and is not added to it.
      want = it->second;
    } else if (t != "migrations" && t != "usage_samples") {
      // A TEXT primary key keeps SQLite's automatic unique index.
      want = {"pk:1:" + columns(*raw_, t)[0].substr(0, columns(*raw_, t)[0].find(' '))};
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(indexes(*raw_, t), want) << t;
  }
  // No table declares a foreign key, so rows may point to parents that do not exist. The migration
  // tests below plant such rows.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%REFERENCES%'"), "0");
}

TEST(DbOpen, ReopeningAppliesNothingAndKeepsForeignVersions) {
  TempFolder tmp;
  auto file = tmp.path() / "a" / "b" / "qz.sqlite3";  // parents are created
  ASSERT_TRUE(Db::open(file).ok());
  {
    RawDb raw(file);
    // 5 and 14 fall in the gaps of the known versions, and 22 and 99 lie beyond them. Opening the
    // file again must neither reject nor remove them.
    raw.exec("INSERT INTO migrations VALUES (5, 1), (14, 2), (22, 3), (99, 4)");
  }
  RawDb raw(file);
  // The times are compared along with the versions, so applying a migration a second time and
  // recording it anew would show.
  auto before = rows(raw, "SELECT version, applied_at_ms FROM migrations ORDER BY version");
  auto again = Db::open(file);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(rows(raw, "SELECT version, applied_at_ms FROM migrations ORDER BY version"), before);
}

TEST(DbOpen, AMissingVersionInTheMiddleIsAppliedAlone) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  ASSERT_TRUE(Db::open(file).ok());
  RawDb raw(file);
  // Take the file back to "everything but 6".
  raw.exec("ALTER TABLE session DROP COLUMN hidden_at; ALTER TABLE session DROP COLUMN pinned_at;"
           "ALTER TABLE session DROP COLUMN last_seen_seq; ALTER TABLE workspace DROP COLUMN hidden_at;"
           "DELETE FROM migrations WHERE version = 6; UPDATE migrations SET applied_at_ms = 7");
  // Version 6 is missing while 7 to 21 are recorded. A run that looked just at the highest
  // recorded version would skip it.
  ASSERT_TRUE(Db::open(file).ok());
  EXPECT_EQ(recorded_versions(raw), kVersions);
  // All remaining records were stamped with 7 beforehand, so the one row with another time is the
  // one written by this run.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM migrations WHERE applied_at_ms <> 7"), "1");
  EXPECT_EQ(raw.one("SELECT version FROM migrations WHERE applied_at_ms <> 7"), "6");
  // Checks the table as well as the record: the column that was dropped has to be back.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('workspace') WHERE name = 'hidden_at'"), "1");
}

TEST(DbOpen, AFailingMigrationLeavesNothingOfItselfAndStops) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  {
    RawDb raw(file);
    // A table that is already called host makes the CREATE TABLE in migration 1 fail partway
    // through the run.
    raw.exec("CREATE TABLE host (id TEXT)");
  }
  auto r = Db::open(file);
  ASSERT_FALSE(r.ok());
  ASSERT_FALSE(r.error().contexts().empty());
  // The context names the version that failed, so a caller can tell from the error where the run
  // stopped.
  EXPECT_EQ(r.error().contexts().front(), "applying migration 1");
  RawDb raw(file);
  // The migrations table exists although migration 1 was rolled back, so it is created outside
  // that migration's transaction. It stays empty because a version is recorded only together with
  // its changes.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM migrations"), "0");
  // Nothing of migration 1 (workspace came after host in its batch) and nothing later.
  EXPECT_EQ(rows(raw, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"host", "migrations"}));
}

TEST(DbOpen, AFileThatIsNotADatabaseFailsEnablingWal) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  // The content is a full 4096 bytes because SQLite accepts an empty file as a new database. These
  // bytes lack the SQLite header.
  std::ofstream(file) << std::string(4096, 'x');
  auto r = Db::open(file);
  ASSERT_FALSE(r.ok());
  // SQLite does not read the file when it opens it, so the error appears with the first statement
  // that needs its content, here the switch to WAL.
  EXPECT_EQ(r.error().contexts().front(), "enabling WAL mode");
}

TEST(DbOpen, APathWithANulByteFailsOpening) {
  TempFolder tmp;
  std::string name = "qz";
  // The NUL is appended as a character because a string literal would end there. Passed on as a C
  // string, the path would be cut to "qz" and a different file would be opened.
  name.push_back('\0');
  name += ".sqlite3";
  auto r = Db::open(tmp.path() / name);
  ASSERT_FALSE(r.ok());
  // Finding the prefix at position 0 means that the message starts with it. The rest holds the
  // path and is not compared.
  EXPECT_EQ(r.error().contexts().front().rfind("opening sqlite db ", 0), 0u) << r.error().to_string();
}

TEST(DbOpen, AParentThatCannotBeCreatedFailsWithItsPath) {
  TempFolder tmp;
  // A regular file stands where a directory is needed, so creating "plain/data" fails whatever
  // rights the user has.
  std::ofstream(tmp.path() / "plain") << "x";
  const auto parent = tmp.path() / "plain" / "data";
  auto r = Db::open(parent / "qz.sqlite3");
  ASSERT_FALSE(r.ok());
  ASSERT_FALSE(r.error().contexts().empty()) << r.error().to_string();
  // The context names the folder that could not be created, not the database file inside it.
  EXPECT_EQ(r.error().contexts().front(), "creating " + parent.string());
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
}

TEST(DbOpen, Migration16DropsWorkspacesOfOtherHosts) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  ASSERT_TRUE(Db::open(file).ok());
  RawDb raw(file);
  // The record of version 16 is deleted so that the next open runs it again, this time with rows
  // to convert. Of the three workspaces one has host "local", one has another host and one has an
  // empty host.
  raw.exec("DELETE FROM migrations WHERE version = 16;"
           "INSERT INTO workspace (id, host_id, path) VALUES ('ws:local:/a', 'local', '/a'), "
           "('ws:h2:/b', 'h2', '/b'), ('ws::/c', '', '/c')");
  ASSERT_TRUE(Db::open(file).ok());
  // The empty host is dropped as well, so a workspace stays only if its host is exactly "local".
  EXPECT_EQ(rows(raw, "SELECT id FROM workspace"), (std::vector<std::string>{"ws:local:/a"}));
}

TEST(DbOpen, Migration21GivesSamplesTheirSessionsModel) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  ASSERT_TRUE(Db::open(file).ok());
  RawDb raw(file);
  // The column is dropped along with the record because migration 21 adds it, and adding a column
  // that exists is an error in SQLite.
  raw.exec("ALTER TABLE usage_samples DROP COLUMN model; DELETE FROM migrations WHERE version = 21;"
           "INSERT INTO session (id, workspace_id, harness, state, created_at, model) VALUES "
           "('s1', 'w', 'codex', 'idle', 1, 'gpt'), ('s2', 'w', 'codex', 'idle', 1, ''), "
           "('s3', 'w', 'codex', 'idle', 1, NULL);"
           "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, cache_read, "
           "cache_write, cost_is_estimate) VALUES ('s1','a','p',1,1,0,0,0,0,0), ('s2','a','p',2,1,0,0,0,0,0), "
           "('s3','a','p',3,1,0,0,0,0,0), ('gone','a','p',4,1,0,0,0,0,0)");
  ASSERT_TRUE(Db::open(file).ok());
  // Only s1 has a usable model. An empty model (s2), a NULL one (s3) and a sample whose session no
  // longer exists (gone) all end as NULL, so an unknown model has a single form. The times 1 to 4
  // fix the order of the rows.
  EXPECT_EQ(rows(raw, "SELECT session_id, model FROM usage_samples ORDER BY ts"),
            (std::vector<std::string>{"s1|gpt", "s2|NULL", "s3|NULL", "gone|NULL"}));
}

// The task runner's connection and the serve command's write the same file; a transaction that reads
// before it writes must wait for the other writer, never fail on a stale snapshot.
TEST(DbOpen, TwoConnectionsWriteConcurrentlyWithoutBusyFailures) {
  TempFolder tmp;
  auto file = tmp.path() / "qz.sqlite3";
  auto a = Db::open(file);
  auto b = Db::open(file);
  ASSERT_TRUE(a.ok() && b.ok());
  constexpr int kRounds = 200;
  // The database pointer and the prefix are taken by value and each thread gets its own failure
  // list, so the threads share nothing here except the file and need no lock.
  auto work = [&](std::shared_ptr<Db> db, std::string prefix, std::vector<std::string>* failures) {
    for (int i = 0; i < kRounds; ++i) {
      // sync_account_push_devices reads the table, then writes, inside one transaction.
      PushDeviceRow d{prefix + std::to_string(i), "ios", "g", "l", "h", "account", {1, 2}, false, i};
      auto r = PushStore(db).sync_account_push_devices({d});
      if (!r.ok()) failures->push_back(r.error().to_string());
      // The prefix keeps the ids of the two threads apart, "at0" against "bt0", so a failure here
      // does not come from a duplicate key.
      auto t = TaskStore(db).insert_task(prefix + "t" + std::to_string(i), "w", "queued", "{}", i);
      if (!t.ok()) failures->push_back(t.error().to_string());
    }
  };
  std::vector<std::string> fa, fb;
  std::thread ta(work, *a, "a", &fa), tb(work, *b, "b", &fb);
  // Both threads are joined before their lists are read, since they write to these local vectors
  // until they end.
  ta.join();
  tb.join();
  // The message is built only when the check fails, that is, when the list has an element, so
  // front() is not called on an empty vector.
  EXPECT_TRUE(fa.empty()) << fa.front();
  EXPECT_TRUE(fb.empty()) << fb.front();
  auto tasks = TaskStore(*a).list_tasks();
  ASSERT_TRUE(tasks.ok());
  // 2 × 200 = 400 tasks: every insertion by either connection is present, so none was lost without
  // an error.
  EXPECT_EQ(tasks->size(), 2u * kRounds);
}

}  // namespace
}  // namespace qz::core::db
