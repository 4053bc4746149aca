// Session rows: read fallbacks, what an upsert keeps, single-column updates and deletion.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"
#include "protocol/session.hpp"

namespace qz::core::db {
namespace {

using protocol::session::SessionMeta;
using testing::DbTest;
using testing::RawDb;

SessionMeta meta(std::string id, std::uint64_t created = 1000) {
  SessionMeta m;
  m.id = std::move(id);
  m.host_id = "local";
  m.workspace_path = "/work/repo";
  m.harness = protocol::ids::Harness::claude_code;
  m.title = "first title";
  m.state = protocol::ids::SessionState::running;
  m.model = "opus";
  m.branch = "main";
  m.effort = "high";
  m.agent = "claude";
  m.approval_mode = "ask";
  m.created_at_ms = created;
  m.last_activity_ms = created;
  m.last_prompt_ms = created;
  m.last_seq = 7;
  m.issue =
      protocol::issues::IssueLink{protocol::issues::IssueProvider::github, "#1", "https://x/1", "bug", std::nullopt};
  m.parent = protocol::session::ParentRef{"m-1", "laptop", "s-parent", "claude", "parent chat"};
  return m;
}

TEST_F(DbTest, SessionRoundTripsTheStoredFields) {
  SessionMeta m = meta("s-1");
  ASSERT_TRUE(sessions_->upsert_session(m).ok());
  auto got = sessions_->get_session("s-1");
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "none" : got.error().to_string());
  EXPECT_EQ(**got, m);
  EXPECT_EQ(raw_->one("SELECT parent_id FROM session"), "s-parent");
  EXPECT_EQ(raw_->one("SELECT workspace_id FROM session"), "ws:local:/work/repo");
  EXPECT_EQ(raw_->one("SELECT issue FROM session"),
            R"({"provider":"github","key":"#1","url":"https://x/1","title":"bug"})");
  EXPECT_EQ(
      raw_->one("SELECT parent_ref FROM session"),
      R"({"machine":"m-1","machine_name":"laptop","session_id":"s-parent","agent_id":"claude","title":"parent chat"})");
  EXPECT_EQ(*sessions_->get_session("nope"), std::nullopt);

  // Pending approvals are counted; other statuses are not.
  raw_->exec("INSERT INTO approval VALUES ('a1','s-1','t','x','pending',NULL), ('a2','s-1','t','x','approved',1), "
             "('a3','s-1','t','x','pending',NULL)");
  EXPECT_EQ((*sessions_->get_session("s-1"))->pending_approvals, 2u);
}

TEST_F(DbTest, SessionReadFallbacks) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-1")).ok());
  raw_->exec("UPDATE session SET harness = 'Claude', state = 'busy', approval_mode = NULL, issue = 'not json', "
             "parent_ref = '{\"machine\":1}', limit_wait = '{' , model = '' WHERE id = 's-1'");
  auto got = sessions_->get_session("s-1");
  ASSERT_TRUE(got.ok() && got->has_value());
  const SessionMeta& m = **got;
  EXPECT_EQ(m.harness, protocol::ids::Harness::codex);
  EXPECT_EQ(m.state, protocol::ids::SessionState::idle);
  EXPECT_EQ(m.approval_mode, "auto");
  EXPECT_EQ(m.issue, std::nullopt);
  EXPECT_EQ(m.parent, std::nullopt);
  EXPECT_EQ(m.limit_wait, std::nullopt);
  EXPECT_EQ(m.model, std::optional<std::string>(""));
  EXPECT_EQ(m.title, "first title");
  raw_->exec("UPDATE session SET approval_mode = '' WHERE id = 's-1'");
  EXPECT_EQ((*sessions_->get_session("s-1"))->approval_mode, "");

  // Text in an integer column fails the whole listing.
  ASSERT_TRUE(sessions_->upsert_session(meta("s-2", 2000)).ok());
  raw_->exec("UPDATE session SET last_seq = 'x' WHERE id = 's-2'");
  auto bad = sessions_->list_sessions();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().contexts().front(), "listing sessions");
  auto bad_records =
      sessions_->each_session_record([](std::size_t) {}, [](std::unique_ptr<SessionMeta>, std::string) {});
  ASSERT_FALSE(bad_records.ok());
  EXPECT_EQ(bad_records.error().contexts().front(), "listing sessions");
  auto bad_one = sessions_->get_session("s-2");
  ASSERT_FALSE(bad_one.ok());
  EXPECT_EQ(bad_one.error().contexts().front(), "querying session");
}

// Start-up's listing, each record in its own allocation and handed over as it is read, holds the records of
// the plain one, which lists them oldest first; the count it tells first is theirs.
TEST_F(DbTest, BothListingsGiveTheSameRecords) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-late", 3000)).ok());
  ASSERT_TRUE(sessions_->upsert_session(meta("s-early", 1000)).ok());
  SessionMeta other = meta("s-other", 2000);
  other.workspace_path = "/work/other";
  other.issue.reset();
  ASSERT_TRUE(sessions_->upsert_session(other).ok());
  auto plain = sessions_->list_sessions();
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[0].id, "s-early");
  EXPECT_EQ((*plain)[1].id, "s-other");
  EXPECT_EQ((*plain)[2].id, "s-late");
  std::optional<std::size_t> told;
  std::map<std::string, SessionMeta> records;
  auto each = sessions_->each_session_record([&](std::size_t rows) { told = rows; },
                                             [&](std::unique_ptr<SessionMeta> m, std::string row) {
                                               ASSERT_TRUE(told);
                                               ASSERT_NE(m, nullptr);
                                               const std::string id = m->id;
                                               // Each record, as it is, would leave its row alone.
                                               EXPECT_TRUE(SessionStore::as_listed(*m, row)) << id;
                                               EXPECT_TRUE(records.emplace(id, std::move(*m)).second) << id;
                                             });
  ASSERT_TRUE(each.ok());
  EXPECT_EQ(told, 3u);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& m : *plain) {
    ASSERT_TRUE(records.count(m.id)) << m.id;
    EXPECT_EQ(records.at(m.id), m);
  }
}

TEST_F(DbTest, SessionUpsertKeepsInsertOnlyAndSeparatelySetColumns) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-1")).ok());
  ASSERT_TRUE(sessions_->set_harness_session_id("s-1", "h-123").ok());
  EXPECT_TRUE(*sessions_->set_session_column(SessionColumn::hidden_at, "s-1", 11));
  EXPECT_TRUE(*sessions_->set_session_column(SessionColumn::pinned_at, "s-1", 12));
  EXPECT_TRUE(*sessions_->set_session_column(SessionColumn::last_seen_seq, "s-1", 13));
  EXPECT_TRUE(*sessions_->set_session_column(SessionColumn::reviewed_seq, "s-1", 14));
  EXPECT_TRUE(*sessions_->set_session_account("s-1", "work"));
  protocol::usage::LimitWait wait;
  wait.resets_at_ms = 5000;
  wait.attempts = 2;
  EXPECT_TRUE(*sessions_->set_session_limit_wait("s-1", wait));

  SessionMeta second = meta("s-1", 9999);
  second.title = "second title";
  second.parent->session_id = "s-other";
  second.archived = true;
  ASSERT_TRUE(sessions_->upsert_session(second).ok());

  auto got = **sessions_->get_session("s-1");
  EXPECT_EQ(got.title, "second title");
  EXPECT_EQ(got.parent->session_id, "s-parent");
  EXPECT_EQ(got.created_at_ms, 1000u);
  EXPECT_EQ(got.last_activity_ms, 1000u);
  EXPECT_EQ(got.hidden_at, std::optional<std::uint64_t>(11));
  EXPECT_EQ(got.pinned_at, std::optional<std::uint64_t>(12));
  EXPECT_EQ(got.last_seen_seq, std::optional<std::uint64_t>(13));
  EXPECT_EQ(got.reviewed_seq, std::optional<std::uint64_t>(14));
  EXPECT_EQ(got.account, std::optional<std::string>("work"));
  EXPECT_EQ(got.limit_wait, wait);
  EXPECT_TRUE(got.archived);
  EXPECT_EQ(raw_->one("SELECT parent_id || ' ' || harness_session_id || ' ' || archived_at FROM session"),
            "s-parent h-123 9999");  // archived_at holds the record's created_at_ms
  EXPECT_EQ(*sessions_->get_harness_session_id("s-1"), std::optional<std::string>("h-123"));

  // Clearing: absent stores NULL.
  EXPECT_TRUE(*sessions_->set_session_column(SessionColumn::hidden_at, "s-1", std::nullopt));
  EXPECT_TRUE(*sessions_->set_session_limit_wait("s-1", std::nullopt));
  EXPECT_TRUE(*sessions_->set_session_account("s-1", std::nullopt));
  got = **sessions_->get_session("s-1");
  EXPECT_EQ(got.hidden_at, std::nullopt);
  EXPECT_EQ(got.limit_wait, std::nullopt);
  EXPECT_EQ(got.account, std::nullopt);
}

TEST_F(DbTest, SessionUpdateSetsItsTenColumnsAndArchiving) {
  SessionMeta m = meta("s-1");
  ASSERT_TRUE(sessions_->upsert_session(m).ok());
  m.title = "t2";
  m.state = protocol::ids::SessionState::requires_action;
  m.model.reset();
  m.issue.reset();
  m.archived = true;
  m.parent.reset();             // not written by an update
  m.workspace_path = "/other";  // not written either
  EXPECT_TRUE(*sessions_->update_session(m));
  EXPECT_EQ(raw_->one("SELECT archived_at FROM session"), "1000");
  auto got = **sessions_->get_session("s-1");
  EXPECT_EQ(got.title, "t2");
  EXPECT_EQ(got.state, protocol::ids::SessionState::requires_action);
  EXPECT_EQ(got.model, std::nullopt);
  EXPECT_EQ(got.issue, std::nullopt);
  EXPECT_TRUE(got.parent.has_value());
  EXPECT_EQ(got.workspace_path, "/work/repo");
  m.archived = false;
  EXPECT_TRUE(*sessions_->update_session(m));
  EXPECT_EQ(raw_->one("SELECT archived_at FROM session"), "NULL");

  // Missing rows: false, except the harness session id, which is an error.
  m.id = "nope";
  EXPECT_FALSE(*sessions_->update_session(m));
  EXPECT_FALSE(*sessions_->set_session_column(SessionColumn::pinned_at, "nope", 1));
  EXPECT_FALSE(*sessions_->set_session_account("nope", "a"));
  EXPECT_FALSE(*sessions_->set_session_limit_wait("nope", std::nullopt));
  auto r = sessions_->set_harness_session_id("nope", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no session row nope to record harness_session_id on");
  EXPECT_EQ(*sessions_->get_harness_session_id("nope"), std::nullopt);
  EXPECT_EQ(*sessions_->get_harness_session_id("s-1"), std::nullopt);
}

TEST_F(DbTest, SessionsShareWorkspacesAndVanishWithThem) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-b", 2000)).ok());
  ASSERT_TRUE(sessions_->upsert_session(meta("s-a", 1000)).ok());
  ASSERT_TRUE(sessions_->upsert_session(meta("s-c", 3000)).ok());
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM workspace"), "1");
  auto list = *sessions_->list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "s-a");
  EXPECT_EQ(list[2].id, "s-c");
  raw_->exec("DELETE FROM workspace");
  EXPECT_TRUE(sessions_->list_sessions()->empty());
  EXPECT_EQ(*sessions_->get_session("s-a"), std::nullopt);
}

TEST_F(DbTest, ABatchOfSessionRowsIsWrittenWholeOrNotAtAll) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-1")).ok());
  ASSERT_TRUE(sessions_->set_harness_session_id("s-1", "h-1").ok());
  SessionMeta renamed = meta("s-1");
  renamed.title = "renamed";
  SessionMeta other = meta("s-2", 2000);
  other.workspace_path = "/work/other";

  // One refused row: the rows before it in the batch are not written either.
  raw_->exec("CREATE TRIGGER refuse_s3 BEFORE INSERT ON session WHEN NEW.id = 's-3' "
             "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = sessions_->upsert_sessions({renamed, other, meta("s-3", 3000)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("refused by test"), std::string::npos) << r.error().to_string();
  EXPECT_EQ((*sessions_->get_session("s-1"))->title, "first title");
  EXPECT_EQ(*sessions_->get_session("s-2"), std::nullopt);
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM workspace"), "1");

  // Written whole, each row as upsert_session writes it: the harness session id set apart is kept.
  raw_->exec("DROP TRIGGER refuse_s3");
  ASSERT_TRUE(sessions_->upsert_sessions({renamed, other, meta("s-3", 3000)}).ok());
  EXPECT_EQ((*sessions_->get_session("s-1"))->title, "renamed");
  EXPECT_EQ(**sessions_->get_session("s-2"), other);
  EXPECT_EQ(sessions_->list_sessions()->size(), 3u);
  EXPECT_EQ(*sessions_->get_harness_session_id("s-1"), "h-1");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM workspace"), "2");
  EXPECT_TRUE(sessions_->upsert_sessions({}).ok());
}

TEST_F(DbTest, ABatchLeavesEachWorkspaceRowAsOneUpsertPerChatWould) {
  // Two spellings that make one workspace id: the row holds the last chat's, whatever came between.
  SessionMeta a = meta("s-1");
  a.host_id = "h:x";
  a.workspace_path = "p";
  SessionMeta b = meta("s-2");
  b.host_id = "h";
  b.workspace_path = "x:p";
  SessionMeta c = meta("s-3");
  c.host_id = a.host_id;
  c.workspace_path = a.workspace_path;
  const std::string row = "SELECT GROUP_CONCAT(id || '|' || host_id || '|' || path) FROM workspace";
  ASSERT_TRUE(sessions_->upsert_sessions({a, b, c}).ok());
  EXPECT_EQ(raw_->one(row), "ws:h:x:p|h:x|p");
  ASSERT_TRUE(sessions_->upsert_sessions({a, c, b}).ok());
  EXPECT_EQ(raw_->one(row), "ws:h:x:p|h|x:p");
  // A row changed since is written back by the batch's first chat of that workspace.
  raw_->exec("UPDATE workspace SET host_id = 'stale', path = 'stale'");
  ASSERT_TRUE(sessions_->upsert_sessions({a, c}).ok());
  EXPECT_EQ(raw_->one(row), "ws:h:x:p|h:x|p");
  EXPECT_EQ(sessions_->list_sessions()->size(), 3u);
}

// Chats of one workspace that another host and path spell too ("h:x" and "p"), stored, then given stored
// forms that read back as the same record but are not what an upsert writes; `more` changes further rows.
// Every later row write is noted in the table "writes". Returns the records as they were first upserted.
std::vector<SessionMeta> store_awkward_rows(SessionStore& sessions, RawDb& raw, const std::vector<std::string>& ids,
                                            const std::string& more = "") {
  std::vector<SessionMeta> batch;
  for (const auto& id : ids) {
    batch.push_back(meta(id, 1000 + batch.size()));
    batch.back().state = protocol::ids::SessionState::idle;
    batch.back().host_id = "h";
    batch.back().workspace_path = "x:p";
  }
  EXPECT_TRUE(sessions.upsert_sessions(batch).ok());
  raw.exec("UPDATE session SET harness = 'Claude' WHERE id = 's-harness';"
           "UPDATE session SET state = 'busy' WHERE id = 's-state';"
           "UPDATE session SET approval_mode = NULL WHERE id = 's-mode';"
           "UPDATE session SET issue = '{\"url\":\"https://x/1\",\"provider\":\"github\",\"key\":\"#1\","
           "\"title\":\"bug\"}' WHERE id = 's-issue';"
           "INSERT INTO workspace (id, host_id, path) VALUES ('legacy', 'h', 'x:p');"
           "UPDATE session SET workspace_id = 'legacy' WHERE id = 's-workspace';" +
           more +
           "CREATE TABLE writes (id TEXT);"
           "CREATE TRIGGER note_session AFTER UPDATE ON session BEGIN INSERT INTO writes VALUES (NEW.id); END;"
           "CREATE TRIGGER note_workspace AFTER UPDATE ON workspace BEGIN INSERT INTO writes VALUES (NEW.id); END;");
  return batch;
}

TEST_F(DbTest, ABatchWritesOnlyTheRowsItWouldChangeAndLeavesWhatWritingEachWould) {
  const std::vector<std::string> ids{"s-same",     "s-harness", "s-state", "s-mode", "s-issue", "s-workspace",
                                     "s-spelling", "s-title",   "s-model", "s-seq",  "s-kept"};
  const std::vector<SessionMeta> batch = store_awkward_rows(*sessions_, *raw_, ids);
  auto listed = sessions_->list_sessions();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), ids.size());
  for (auto& m : *listed) {
    if (m.id == "s-title") m.title = "renamed";
    if (m.id == "s-model") m.model.reset();
    if (m.id == "s-seq") m.last_seq = 8;
  }
  // Another spelling of the same workspace id between two chats that keep theirs: the row goes back and forth
  // as one upsert per chat would leave it.
  SessionMeta spelled = batch[6];
  spelled.host_id = "h:x";
  spelled.workspace_path = "p";
  std::vector<SessionMeta> again = *listed;
  again.insert(again.begin() + 1, spelled);
  again.push_back(spelled);
  // The same chat twice: unchanged at first, then after the other spelling, which it spells back.
  again.push_back(again.front());
  const std::string dump =
      "SELECT (SELECT GROUP_CONCAT(id || '|' || host_id || '|' || path, ';') FROM (SELECT * FROM workspace ORDER BY "
      "id))"
      " || '#' || (SELECT GROUP_CONCAT(r, ';') FROM (SELECT id || '|' || workspace_id || '|' || harness || '|' || "
      "title || '|' || state || '|' || IFNULL(model, 'NULL') || '|' || last_seq || '|' || IFNULL(approval_mode, "
      "'NULL') || '|' || IFNULL(issue, 'NULL') AS r FROM session ORDER BY id))";

  ASSERT_TRUE(sessions_->upsert_sessions(again).ok());
  const std::string batched = raw_->one(dump);
  EXPECT_EQ(raw_->one("SELECT GROUP_CONCAT(id, ',') FROM (SELECT DISTINCT id FROM writes ORDER BY id)"),
            "s-harness,s-issue,s-mode,s-model,s-same,s-seq,s-spelling,s-state,s-title,s-workspace,ws:h:x:p")
      << batched;
  EXPECT_EQ(batched.find("legacy|"), 0u) << batched;  // its row stays, no chat's any more
  EXPECT_EQ(batched.find("|legacy|"), std::string::npos) << batched;
  EXPECT_EQ(batched.find("busy"), std::string::npos) << batched;

  // The reference: every chat upserted on its own, none read first.
  ASSERT_TRUE(sessions_->upsert_sessions(batch).ok());
  raw_->exec("UPDATE session SET harness = 'Claude' WHERE id = 's-harness';"
             "UPDATE session SET state = 'busy' WHERE id = 's-state';"
             "UPDATE session SET approval_mode = NULL WHERE id = 's-mode';"
             "UPDATE session SET workspace_id = 'legacy' WHERE id = 's-workspace';");
  for (const auto& m : again) ASSERT_TRUE(sessions_->upsert_session(m).ok());
  EXPECT_EQ(raw_->one(dump), batched);
}

// Start-up's batch, told which records are as they were listed, writes what the batch that reads every row
// again writes: the stored forms an upsert would change, the changed records, a workspace row another
// spelling wrote meanwhile, a chat written earlier in the batch.
TEST_F(DbTest, ABatchToldWhatIsAsListedWritesWhatReadingEveryRowWrites) {
  const std::vector<std::string> ids{"s-same", "s-harness", "s-state", "s-mode", "s-issue", "s-workspace",
                                     "s-null", "s-title",   "s-model", "s-seq",  "s-kept"};
  struct Run {
    std::string writes, rows;
    std::map<std::string, bool> as_listed;
  };
  auto run = [&](bool told) {
    raw_->exec(
        "DROP TRIGGER IF EXISTS note_session; DROP TRIGGER IF EXISTS note_workspace; DROP TABLE IF EXISTS writes;"
        "DELETE FROM session; DELETE FROM workspace;");
    store_awkward_rows(*sessions_, *raw_, ids,
                       "UPDATE session SET model = NULL, branch = NULL, agent = NULL, effort = NULL, issue = NULL "
                       "WHERE id = 's-null';");
    std::vector<SessionMeta> listed;
    std::vector<std::string> images;
    EXPECT_TRUE(sessions_
                    ->each_session_record([](std::size_t) {},
                                          [&](std::unique_ptr<SessionMeta> m, std::string row) {
                                            listed.push_back(std::move(*m));
                                            images.push_back(std::move(row));
                                          })
                    .ok());
    EXPECT_EQ(listed.size(), std::size(ids));
    const std::vector<SessionMeta> as_read = listed;
    for (auto& m : listed) {
      if (m.id == "s-title") m.title = "renamed";
      if (m.id == "s-model") m.model.reset();
      if (m.id == "s-seq") m.last_seq = 8;
    }
    Run out;
    std::vector<bool> flags;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      flags.push_back(SessionStore::as_listed(listed[i], images[i]));
      out.as_listed[listed[i].id] = flags.back();
    }
    // Another spelling of the shared workspace id first: the listed chats after it spell it back.
    SessionMeta spelled = meta("s-spelling", 500);
    spelled.host_id = "h:x";
    spelled.workspace_path = "p";
    std::vector<const SessionMeta*> metas{&spelled};
    flags.insert(flags.begin(), false);
    for (const auto& m : listed) metas.push_back(&m);
    // A chat the batch wrote already, then as it was listed.
    for (const auto& m : as_read)
      if (m.id == "s-title") {
        metas.push_back(&m);
        flags.push_back(true);
      }
    const auto unchanged = std::make_unique<bool[]>(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) unchanged[i] = flags[i];
    auto written = told ? sessions_->upsert_each(metas, std::span<const bool>(unchanged.get(), flags.size()))
                        : sessions_->upsert_each(metas);
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    out.writes = raw_->one("SELECT GROUP_CONCAT(id, ',') FROM (SELECT id FROM writes ORDER BY rowid)");
    out.rows = raw_->one(
        "SELECT (SELECT GROUP_CONCAT(id || '|' || host_id || '|' || path, ';') FROM (SELECT * FROM workspace "
        "ORDER BY id)) || '#' || (SELECT GROUP_CONCAT(r, ';') FROM (SELECT id || '|' || workspace_id || '|' || "
        "harness || '|' || title || '|' || state || '|' || IFNULL(model, 'NULL') || '|' || last_seq || '|' || "
        "IFNULL(approval_mode, 'NULL') || '|' || IFNULL(issue, 'NULL') || '|' || IFNULL(branch, 'NULL') AS r "
        "FROM session ORDER BY id))");
    return out;
  };
  const Run told = run(true);
  const Run reference = run(false);
  EXPECT_EQ(told.rows, reference.rows);
  EXPECT_EQ(told.writes, reference.writes);
  EXPECT_EQ(told.as_listed, reference.as_listed);
  const std::map<std::string, bool> expected{{"s-same", true},  {"s-harness", false}, {"s-state", false},
                                             {"s-mode", false}, {"s-issue", false},   {"s-workspace", false},
                                             {"s-null", true},  {"s-title", false},   {"s-model", false},
                                             {"s-seq", false},  {"s-kept", true}};
  EXPECT_EQ(told.as_listed, expected);
  // The other spelling's row went back to the listed chats' spelling, and the chat written first was written
  // back as listed.
  EXPECT_NE(told.rows.find("ws:h:x:p|h|x:p"), std::string::npos) << told.rows;
  EXPECT_NE(told.rows.find("s-title|ws:h:x:p|claude_code|first title|"), std::string::npos) << told.rows;
}

TEST_F(DbTest, DeletingASessionTakesItsDependentRowsOnly) {
  ASSERT_TRUE(sessions_->upsert_session(meta("s-1")).ok());
  ASSERT_TRUE(sessions_->upsert_session(meta("s-2")).ok());
  for (const char* id : {"s-1", "s-2"}) {
    std::string s = id;
    raw_->exec(
        "INSERT INTO process VALUES ('" + s +
        "', 1, 1, 'h', 1);"
        "INSERT INTO approval VALUES ('a" +
        s + "', '" + s +
        "', 't', 'x', 'pending', NULL);"
        "INSERT INTO review_draft (id, session_id, checkout, line_start, line_end, side, excerpt, body, created_at) "
        "VALUES ('d" +
        s + "', '" + s +
        "', 'c', 1, 2, 'new', 'e', 'b', 1);"
        "INSERT INTO review_delivery (session_id, id, reviewed_seq, content) VALUES ('" +
        s +
        "', 'v', 1, 'c');"
        "INSERT INTO usage_baseline (session_id, tokens, input, output, cache_read, cache_write) VALUES ('" +
        s +
        "',1,0,0,0,0);"
        "INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, cache_read, cache_write, "
        "cost_is_estimate) "
        "VALUES ('" +
        s +
        "','a','p',1,1,0,0,0,0,0);"
        "INSERT INTO review_chat VALUES ('" +
        s +
        "', 'origin', 1);"
        "INSERT INTO push_mute VALUES ('" +
        s + "');");
  }
  ASSERT_TRUE(sessions_->delete_session("s-1").ok());
  for (const char* table : {"session", "process", "approval", "review_draft", "review_delivery", "usage_baseline"}) {
    std::string col = std::string(table) == "session" ? "id" : "session_id";
    EXPECT_EQ(raw_->one(std::string("SELECT GROUP_CONCAT(") + col + ") FROM " + table), "s-2") << table;
  }
  for (const char* table : {"usage_samples", "review_chat", "push_mute"})
    EXPECT_EQ(raw_->one(std::string("SELECT COUNT(*) FROM ") + table), "2") << table;
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM workspace"), "1");
}

}  // namespace
}  // namespace qz::core::db
