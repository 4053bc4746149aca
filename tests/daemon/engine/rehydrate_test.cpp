// Start-up: stored chats come back after a reopen of the same data dir, idle and without a harness, with
// what their logs say; damaged logs are repaired or the chat is skipped. And the boot summary refreshed at
// each turn end.

#include <filesystem>
#include <map>

#include "common/file_size_limit.hpp"
#include "common/sql_beside.hpp"
#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/boot/open_turn.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/chats/launch/fork_copy.hpp"
#include "daemon/engine/fixture.hpp"
#include "sys/fs.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace items = protocol::items;
namespace ce = core::eventlog;
namespace fs = std::filesystem;
using protocol::ids::SessionState;

class RehydrateTest : public EngineTest {
 protected:
  // A second daemon on the same data dir.
  EnginePtr reopen() {
    auto db = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    auto e = Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(ports));
    EXPECT_TRUE(e.ok());
    reopened[e->get()] = *db;
    return *e;
  }
  // The database a reopened engine was built over.
  const std::shared_ptr<core::db::Db>& db_of(const EnginePtr& e) { return reopened.at(e.get()); }
  std::map<const Engine*, std::shared_ptr<core::db::Db>> reopened;
  fs::path events_of(const std::string& id) { return engine->chats().table().session_dir(id) / "events.jsonl"; }
};

TEST_F(RehydrateTest, StoredChatsComeBackIdleWithWhatTheirLogsSay) {
  auto a = load("s-a");
  hub(a, ev::TurnStarted{"t1"});
  hub(a, ev::ItemCompleted{"u", items::UserMessage{{items::TextBlock{"hi"}}}});
  hub(a, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"hello"}}}});
  hub(a, ev::ApprovalRequested{command_approval("ap-1", "s-a")});
  ev::UsageInfo u;
  u.total_tokens = 50;
  hub(a, ev::SessionUsage{u});
  const auto before = a->meta_copy();
  ASSERT_EQ(before.state, SessionState::running);

  auto b = load("s-b");  // no events at all
  auto archived = load("s-old");
  {
    auto m = archived->meta_copy();
    m.archived = true;
    ASSERT_TRUE(core::db::SessionStore(db).upsert_session(m).ok());
  }

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  EXPECT_EQ(second->chats().table().sessions().size(), 2u);
  EXPECT_FALSE(second->chats().table().get_daemon_session("s-old"));

  auto ra = second->chats().table().get_daemon_session("s-a");
  ASSERT_TRUE(ra);
  auto m = ra->meta_copy();
  EXPECT_EQ(m.state, SessionState::idle);
  // The log ended inside turn t1: the start ended it (seq 6).
  EXPECT_EQ(m.last_seq, 6u);
  EXPECT_EQ(ra->log->read_since(5).at(0).payload,
            (ev::EventPayload{ev::TurnFailed{"t1", boot::kDaemonStopped, std::nullopt}}));
  EXPECT_EQ(m.pending_approvals, 0u);
  EXPECT_EQ(m.last_prompt_ms, before.last_prompt_ms);
  EXPECT_EQ(m.attention_seq, 6u);
  EXPECT_EQ(m.usage->total_tokens, 50u);  // the recorded history, written in
  EXPECT_FALSE(ra->live_copy());
  EXPECT_EQ(ra->last_agent_message(), "hello");
  EXPECT_TRUE(ra->cached_agent_message().has_value());  // from the load, not a later read
  std::optional<core::db::UsageTotals> totals;
  run(ra->on_usage([&](auto&, const auto& kept) { totals = kept; }));
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->tokens, 50u);
  // The approval waits in the table, orphaned: its harness died with the previous daemon.
  EXPECT_TRUE(second->approvals().book().find("ap-1").has_value());
  EXPECT_TRUE(second->approvals().book().is_orphaned("ap-1"));
  // The row carries the values the log gave.
  auto row = core::db::SessionStore(db_of(second)).get_session("s-a");
  EXPECT_EQ((*row)->state, SessionState::idle);
  EXPECT_EQ((*row)->last_seq, 6u);
  // The log continues where it ended.
  auto e = second;
  run([e, ra]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event("s-a", ra, ev::Notice{"info", "after"});
    co_await std::move(op);
  });
  EXPECT_EQ(ra->log->last_seq(), 7u);
  // The workspace is known, and a full parse left a boot summary behind.
  EXPECT_TRUE(second->workspaces().of_chat(m));
  EXPECT_TRUE(fs::exists(second->chats().table().session_dir("s-a") / "boot.json"));

  auto rb = second->chats().table().get_daemon_session("s-b");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->meta_copy().last_seq, 0u);
  EXPECT_EQ(rb->meta_copy().last_activity_ms, 1u);  // created_at_ms, the log has nothing later
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "full_parse=2", "skipped=0"}), 1u);
}

TEST_F(RehydrateTest, DamagedLogsAreRepairedOrTheChatIsSkipped) {
  auto torn = load("s-torn");
  hub(torn, ev::Notice{"info", "one"});
  hub(torn, ev::Notice{"info", "two"});
  auto broken = load("s-broken");
  hub(broken, ev::Notice{"info", "one"});
  torn.reset();
  broken.reset();
  { engine->chats().table().sessions().clear(); }
  // A crash tore the last line of one log; the other's events file is not a file at all.
  { std::ofstream(events_of("s-torn"), std::ios::app) << R"({"seq":3,"at_ms":5,"payl)"; }
  fs::remove(events_of("s-broken"));
  fs::create_directory(events_of("s-broken"));

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  auto t = second->chats().table().get_daemon_session("s-torn");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->meta_copy().last_seq, 2u);
  EXPECT_EQ(t->log->read_since(0).size(), 2u);
  EXPECT_FALSE(second->chats().table().get_daemon_session("s-broken"));
  // Skipped, not deleted: its row waits for the next start.
  EXPECT_TRUE(*core::db::SessionStore(db_of(second)).get_session("s-broken"));
  EXPECT_EQ(
      rt::testing::LogCapture::get().count({"skipping session at boot: its event log can't be opened", "s-broken"}),
      1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "full_parse=1", "skipped=1"}), 1u);
}

TEST_F(RehydrateTest, ChatsAfterASkippedOneComeBackWithTheirOwnRecords) {
  // The skipped chat is listed first, so every later record is moved up over its place.
  auto broken = load("s-broken");
  hub(broken, ev::Notice{"info", "one"});
  auto a = load("s-a");
  hub(a, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"from a"}}}});
  auto b = load("s-b");
  hub(b, ev::TurnStarted{"t1"});
  hub(b, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"from b"}}}});
  hub(b, ev::ApprovalRequested{command_approval("ap-b", "s-b")});
  broken.reset();
  a.reset();
  b.reset();
  engine->chats().table().sessions().clear();
  fs::remove(events_of("s-broken"));
  fs::create_directory(events_of("s-broken"));

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  EXPECT_FALSE(second->chats().table().get_daemon_session("s-broken"));
  const struct {
    std::string id;
    std::uint64_t last_seq;
    std::string said;
  } cases[] = {{"s-a", 1, "from a"}, {"s-b", 4, "from b"}};  // s-b's open turn ended at the start
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = second->chats().table().get_daemon_session(c.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->meta_copy().id, c.id);
    EXPECT_EQ(s->meta_copy().last_seq, c.last_seq);
    EXPECT_EQ(s->last_agent_message(), c.said);
    auto row = core::db::SessionStore(db_of(second)).get_session(c.id);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->last_seq, c.last_seq);
    EXPECT_EQ((*row)->state, SessionState::idle);
  }
  EXPECT_TRUE(second->approvals().book().is_orphaned("ap-b"));
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "skipped=1"}), 1u);
}

// Chats are loaded while later rows are still being read, a batch of rows at a time: many more chats than a
// batch come back each with its own record and log, archived ones and a broken one among them left out.
TEST_F(RehydrateTest, ManyChatsLoadedWhileTheirRowsAreReadEachComeBackWithTheirOwnRecord) {
  constexpr int kChats = 300;
  auto id_of = [](int i) { return "s-" + std::to_string(i); };
  auto archived = [](int i) { return i % 7 == 3; };
  constexpr int kBroken = 131;
  for (int i = 0; i < kChats; ++i) {
    auto s = load(id_of(i));
    for (int k = 0; k < i % 4; ++k)
      hub(s, ev::ItemCompleted{"m" + std::to_string(k), items::AgentMessage{{items::TextBlock{id_of(i)}}}});
    if (archived(i)) {
      auto m = s->meta_copy();
      m.archived = true;
      ASSERT_TRUE(core::db::SessionStore(db).upsert_session(m).ok());
    }
  }
  engine->chats().table().sessions().clear();
  fs::remove(events_of(id_of(kBroken)));
  fs::create_directory(events_of(id_of(kBroken)));

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  for (int i = 0; i < kChats; ++i) {
    SCOPED_TRACE(id_of(i));
    auto s = second->chats().table().get_daemon_session(id_of(i));
    if (archived(i) || i == kBroken) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    const auto m = s->meta_copy();
    EXPECT_EQ(m.id, id_of(i));
    EXPECT_EQ(m.last_seq, static_cast<std::uint64_t>(i % 4));
    EXPECT_EQ(s->last_agent_message(), i % 4 ? std::optional<std::string>(id_of(i)) : std::nullopt);
  }
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "skipped=1"}), 1u);
}

// The rows are written once per start, and only where the start changed a chat: a start right after another
// writes none.
TEST_F(RehydrateTest, AStartWritesOnlyTheRowsOfChatsItChanged) {
  auto busy = load("s-busy");
  hub(busy, ev::TurnStarted{"t1"});
  auto idle = load("s-idle");
  busy.reset();
  idle.reset();
  engine->chats().table().sessions().clear();
  const fs::path file = dir.path() / "qz.sqlite3";
  ASSERT_TRUE(qz::testing::sql_beside(
      file, "CREATE TABLE writes (id TEXT);"
            "CREATE TRIGGER note_update AFTER UPDATE ON session BEGIN INSERT INTO writes VALUES (NEW.id); END;"
            "CREATE TRIGGER note_insert AFTER INSERT ON session BEGIN INSERT INTO writes VALUES (NEW.id); END;"));
  // The chats written since the last look, and the look's end.
  auto writes = [&] {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c,
                                 "SELECT IFNULL(GROUP_CONCAT(id, ','), '') FROM (SELECT DISTINCT id FROM writes "
                                 "ORDER BY id)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(c);
    EXPECT_TRUE(qz::testing::sql_beside(file, "DELETE FROM writes"));
    return out;
  };

  for (const std::string written : {"s-busy", ""}) {
    SCOPED_TRACE("writing '" + written + "'");
    auto next = reopen();
    ASSERT_TRUE(next->chats().table().rehydrate().ok());
    EXPECT_EQ(writes(), written);
    // What the row holds is what the chat holds.
    for (const char* id : {"s-busy", "s-idle"}) {
      auto row = *core::db::SessionStore(db_of(next)).get_session(id);
      ASSERT_TRUE(row);
      auto m = next->chats().table().get_daemon_session(id)->meta_copy();
      EXPECT_EQ(row->state, SessionState::idle) << id;
      EXPECT_EQ(row->last_seq, m.last_seq) << id;
    }
    next->chats().table().sessions().clear();
  }
}

TEST_F(RehydrateTest, ALaterStartAppliesTheBootSummaryAndFoldsOnlyWhatCameAfter) {
  auto s = load("s-1");
  hub(s, ev::TurnStarted{"t1"});
  hub(s, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"first"}}}});
  hub(s, ev::TurnCompleted{"t1", std::nullopt});
  // The summary is written in the background after the turn's end: wait for it, however loaded the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(engine->chats().table().session_dir("s-1") / "boot.json") &&
         std::chrono::steady_clock::now() < deadline)
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  ASSERT_TRUE(fs::exists(engine->chats().table().session_dir("s-1") / "boot.json"));
  hub(s, ev::ApprovalRequested{command_approval("ap-1", "s-1")});
  hub(s, ev::ItemCompleted{"m2", items::AgentMessage{{items::TextBlock{"later"}}}});
  // And a line torn by a crash after the summary's checkpoint.
  { std::ofstream(events_of("s-1"), std::ios::app) << R"({"seq":6,"at)"; }

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "from_summary=1", "full_parse=0"}), 1u);
  auto r = second->chats().table().get_daemon_session("s-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meta_copy().last_seq, 5u);
  EXPECT_EQ(r->meta_copy().attention_seq, 4u);
  EXPECT_EQ(r->last_agent_message(), "later");
  EXPECT_TRUE(second->approvals().book().is_orphaned("ap-1"));
  EXPECT_EQ(r->log->read_since(0).size(), 5u);
  auto e = second;
  run([e, r]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event("s-1", r, ev::Notice{"info", "after"});
    co_await std::move(op);
  });
  EXPECT_EQ(r->log->read_since(0).back().seq, 6u);
  r.reset();
  { second->chats().table().sessions().clear(); }

  // A summary that does not describe the log is not used: a full parse, with the same result.
  auto summary = *boot::read_summary(engine->chats().table().session_dir("s-1"), s->meta_copy().workspace_path);
  summary.log.last_seq += 1;
  ASSERT_TRUE(boot::write_file(engine->chats().table().session_dir("s-1"), summary).ok());
  rt::testing::LogCapture::get().clear();
  auto third = reopen();
  ASSERT_TRUE(third->chats().table().rehydrate().ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "from_summary=0", "full_parse=1"}), 1u);
  EXPECT_EQ(third->chats().table().get_daemon_session("s-1")->meta_copy().last_seq, 6u);
  EXPECT_EQ(third->chats().table().get_daemon_session("s-1")->last_agent_message(), "later");
}

// The daemon's start answers before it writes the summaries of chats that had none: they come afterwards,
// the bytes a start that writes them at once leaves. An unusable file is replaced at once.
TEST_F(RehydrateTest, ADaemonStartWritesNewSummariesAfterItsLoadWithTheSameBytes) {
  const std::vector<std::string> ids = {"s-none", "s-unusable"};
  for (const auto& id : ids) {
    auto s = load(id);
    hub(s, ev::TurnStarted{"t1"});
    hub(s, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"from " + id}}}});
  }
  const fs::path workspace = engine->chats().table().get_daemon_session("s-none")->meta_copy().workspace_path;
  { engine->chats().table().sessions().clear(); }
  auto summary_path = [&](const std::string& id) { return engine->chats().table().session_dir(id) / "boot.json"; };
  for (const auto& id : ids) fs::remove(summary_path(id));
  { std::ofstream(summary_path("s-unusable")) << "{"; }
  // What a start writing them at once leaves, on copies of the folders as they are now.
  qz::testing::TempDir scratch;
  std::map<std::string, std::string> expected;
  for (const auto& id : ids) {
    const fs::path copy = scratch.path() / id;
    fs::copy(engine->chats().table().session_dir(id), copy, fs::copy_options::recursive);
    auto loaded = boot::load_session_dir(copy, workspace);
    ASSERT_TRUE(loaded.ok());
    ASSERT_FALSE(loaded->summary_later);
    expected[id] = qz::testing::read_file(copy / "boot.json");
  }

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate(ChatTable::NewSummaries::after_return).ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count({"rehydrated sessions", "full_parse=2", "skipped=0"}), 1u);
  EXPECT_EQ(qz::testing::read_file(summary_path("s-unusable")), expected.at("s-unusable"));
  auto e = second;
  run([e]() -> rt::awaitable<void> {
    auto written = e->chats().table().summaries_written();
    co_await std::move(written);
  });
  EXPECT_EQ(qz::testing::read_file(summary_path("s-none")), expected.at("s-none"));
  EXPECT_EQ(qz::testing::read_file(summary_path("s-unusable")), expected.at("s-unusable"));
  EXPECT_EQ(fs::status(summary_path("s-none")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"writing boot summary failed"}), 0u);
}

// A full disk refuses a change's event: the change is answered as a failure and applied nowhere, and its
// seq stays free, so the next start numbers on from what was logged.
TEST_F(RehydrateTest, AChangeTheDiskRefusesFailsAndUsesNoSeq) {
  auto s = load("s-1");
  hub(s, ev::SessionTitle{"before-full"});
  ASSERT_EQ(s->meta_copy().last_seq, 1u);
  auto e = engine;
  auto set_title = [&](const std::string& title) {
    return run([e, s, title]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().hub().apply_event("s-1", s, ev::SessionTitle{title}, std::nullopt, false);
      auto r = co_await std::move(op);
      co_return r;
    });
  };
  {
    // Nothing more fits on the disk: not in the log, not in the database.
    qz::testing::FileSizeLimit full(fs::file_size(events_of("s-1")));
    for (const char* title : {"one", "two", "three", "four"}) {
      auto r = set_title(title);
      ASSERT_FALSE(r.ok()) << title;
      EXPECT_NE(r.error().to_string().find("appending to " + events_of("s-1").string()), std::string::npos)
          << r.error().to_string();
    }
  }
  EXPECT_EQ(s->meta_copy().title, "before-full");
  EXPECT_EQ(s->meta_copy().last_seq, 1u);
  EXPECT_EQ(s->log->last_seq(), 1u);
  EXPECT_EQ((*core::db::SessionStore(db).get_session("s-1"))->title, "before-full");
  ASSERT_TRUE(set_title("after").ok());
  EXPECT_EQ(s->meta_copy().last_seq, 2u);
  s.reset();
  engine->chats().table().sessions().clear();

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  auto t = second->chats().table().get_daemon_session("s-1");
  EXPECT_EQ(t->meta_copy().last_seq, 2u);
  EXPECT_EQ(t->meta_copy().title, "after");
  e = second;
  run([e, t]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event("s-1", t, ev::Notice{"info", "next"});
    co_await std::move(op);
  });
  std::vector<std::uint64_t> seqs;
  for (const auto& ev : t->log->read_since(0)) seqs.push_back(ev.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A seq the row holds and the file lost (a power cut after the row's write) may have reached a client: a
// later start numbers above it.
TEST_F(RehydrateTest, ASeqTheRowHoldsAndTheFileLostIsNeverHandedOutAgain) {
  auto s = load("s-1");
  hub(s, ev::Notice{"info", "kept"});
  auto lost = s->meta_copy();
  lost.last_seq = 5;
  ASSERT_TRUE(core::db::SessionStore(db).update_session(lost).ok());
  s.reset();
  engine->chats().table().sessions().clear();

  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  auto t = second->chats().table().get_daemon_session("s-1");
  EXPECT_EQ(t->meta_copy().last_seq, 5u);
  // Before anything new is logged the chat can still be forked: its log ends below its seq on purpose.
  EXPECT_TRUE(fork::copy_transcript(*t->log, t->meta_copy().workspace_path, 5, dir.path() / "fork-before").ok());
  auto e = second;
  run([e, t]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event("s-1", t, ev::Notice{"info", "after"});
    co_await std::move(op);
  });
  std::vector<std::uint64_t> seqs;
  for (const auto& ev : t->log->read_since(0)) seqs.push_back(ev.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 6}));
  EXPECT_EQ(t->log->read_since(5).size(), 1u);  // a client that saw 5 gets the new event, not a repeat
  EXPECT_TRUE(fork::copy_transcript(*t->log, t->meta_copy().workspace_path, 6, dir.path() / "fork-after").ok());
}

// A daemon killed inside a turn: its harness died with it, so the next start ends the turn in the log, as
// the harness would have, with each item of the turn still open, whether it folds the whole log, a boot
// summary taken before the turn, or one a start killed right after loading took inside it.
TEST_F(RehydrateTest, ATurnTheDaemonStoppedInEndsAtTheNextStartWithItsOpenItems) {
  enum class Summary { none, before_the_turn, inside_the_turn };
  for (const Summary how : {Summary::none, Summary::before_the_turn, Summary::inside_the_turn}) {
    const std::string id = "s-" + std::to_string(static_cast<int>(how));
    SCOPED_TRACE(id);
    rt::testing::LogCapture::get().clear();
    auto s = load(id);
    const fs::path sdir = engine->chats().table().session_dir(id);
    const fs::path ws = s->meta_copy().workspace_path;
    hub(s, ev::TurnStarted{"t1"});
    hub(s, ev::ItemStarted{"old", "t1", items::CommandExec{"ls", "/w", "", std::nullopt}});
    hub(s, ev::ItemCompleted{"old", items::CommandExec{"ls", "/w", "a", 0}});
    hub(s, ev::TurnCompleted{"t1", std::nullopt});
    // The summary is written in the background after the turn's end: wait for it, however loaded the machine.
    ASSERT_TRUE(eventually([&] {
      run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
      return fs::exists(sdir / "boot.json");
    }));
    if (how == Summary::none) fs::remove(sdir / "boot.json");
    hub(s, ev::TurnStarted{"t2"});
    hub(s, ev::ItemCompleted{"u2", items::UserMessage{{items::TextBlock{"go"}}}});
    hub(s, ev::ItemStarted{"c1", "t2", items::CommandExec{"make", "/w", "", std::nullopt}});
    hub(s, ev::ItemDelta{"c1", items::OutputDelta{"building"}});
    hub(s,
        ev::ItemStarted{"x1", "t2", items::ToolCall{"fetch", json::Value(), "", items::ToolKind::fetch, std::nullopt}});
    hub(s, ev::ItemStarted{"a1", "t2", items::AgentMessage{}});
    hub(s, ev::ItemDelta{"a1", items::TextDelta{"half an ans"}});
    hub(s, ev::ItemStarted{"r1", "t2", items::Reasoning{"thinking", std::nullopt}});
    hub(s, ev::ItemCompleted{"r1", items::Reasoning{"thought", std::nullopt}});
    const std::uint64_t last = s->meta_copy().last_seq;
    s.reset();
    engine->chats().table().sessions().clear();
    if (how == Summary::inside_the_turn) {
      auto loaded = boot::load_session_dir(sdir, ws);
      ASSERT_TRUE(loaded.ok());
      ASSERT_EQ(loaded->recovery.open_turn, (ce::OpenTurn{"t2", 5}));
    }

    auto second = reopen();
    ASSERT_TRUE(second->chats().table().rehydrate().ok());
    EXPECT_EQ(rt::testing::LogCapture::get().count(
                  {"rehydrated sessions", how == Summary::none ? "full_parse=1" : "from_summary=1"}),
              1u);
    auto r = second->chats().table().get_daemon_session(id);
    ASSERT_TRUE(r);
    items::ToolCall failed_call{"fetch", json::Value(), "", items::ToolKind::fetch, items::ToolPresentation{}};
    failed_call.presentation->failed = true;
    const std::vector<ev::EventPayload> ending = {
        ev::ItemCompleted{"c1", items::CommandExec{"make", "/w", "building", std::nullopt}},
        ev::ItemCompleted{"x1", failed_call},
        ev::ItemCompleted{"a1", items::AgentMessage{{items::TextBlock{"half an ans"}}}},
        ev::TurnFailed{"t2", "the daemon stopped during this turn", std::nullopt},
    };
    const auto added = r->log->read_since(last);
    ASSERT_EQ(added.size(), ending.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(added[i].seq, last + 1 + i);
      EXPECT_EQ(added[i].payload, ending[i]) << i;
    }
    const auto m = r->meta_copy();
    EXPECT_EQ(m.state, SessionState::idle);
    EXPECT_EQ(m.last_seq, last + ending.size());
    EXPECT_EQ(m.attention_seq, m.last_seq);
    EXPECT_EQ((*core::db::SessionStore(db_of(second)).get_session(id))->last_seq, m.last_seq);
    EXPECT_EQ(r->last_agent_message(), "half an ans");
    auto page = second->chats().hub().snapshot_items(id, UINT32_MAX, 100);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ((*page)["items"].size(), 6u) << json::dump(*page);
    for (const auto& item : (*page)["items"]) EXPECT_FALSE(item["ended_at_ms"].is_null()) << json::dump(item);
    r.reset();
    second->chats().table().sessions().clear();

    // Ended once: a later start finds nothing open.
    auto third = reopen();
    ASSERT_TRUE(third->chats().table().rehydrate().ok());
    EXPECT_EQ(third->chats().table().get_daemon_session(id)->log->last_seq(), last + ending.size());
    third->chats().table().sessions().clear();
    // Out of the next round's starts.
    auto done = **core::db::SessionStore(db_of(third)).get_session(id);
    done.archived = true;
    ASSERT_TRUE(core::db::SessionStore(db_of(third)).upsert_session(done).ok());
  }
}

// A daemon killed between logging a setting and writing the row: the next start takes the log's values,
// whether it folds the whole log or a boot summary and what came after.
TEST_F(RehydrateTest, SettingsTheRowMissedComeFromTheLog) {
  for (const bool turn_end : {false, true}) {
    SCOPED_TRACE(turn_end ? "from a boot summary" : "from the whole log");
    const std::string id = turn_end ? "s-summary" : "s-whole";
    auto s = load(id);
    const auto stale = s->meta_copy();
    protocol::issues::IssueLink link;
    link.key = "qz#7";
    link.url = "https://example.invalid/7";
    link.title = "seven";
    protocol::session::GoalInfo goal;
    goal.objective = "ship";
    goal.status = "active";
    hub(s, ev::SessionModel{"m-2"});
    hub(s, ev::SessionEffort{"high"});
    hub(s, ev::SessionIssue{link});
    if (turn_end) {
      hub(s, ev::TurnStarted{"t1"});
      hub(s, ev::TurnCompleted{"t1", std::nullopt});
      // Written in the background after the turn's end: wait for it, however loaded the machine.
      ASSERT_TRUE(eventually([&] {
        run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
        return fs::exists(engine->chats().table().session_dir(id) / "boot.json");
      }));
    }
    hub(s, ev::SessionGoal{goal});
    hub(s, ev::SessionTitle{"after"});
    const std::uint64_t last = s->meta_copy().last_seq;
    // The kill: the row still holds what it held before these events.
    ASSERT_TRUE(core::db::SessionStore(db).update_session(stale).ok());
    s.reset();
    { engine->chats().table().sessions().clear(); }

    auto second = reopen();
    ASSERT_TRUE(second->chats().table().rehydrate().ok());
    const auto m = second->chats().table().get_daemon_session(id)->meta_copy();
    EXPECT_EQ(m.title, "after");
    EXPECT_EQ(m.model, "m-2");
    EXPECT_EQ(m.effort, "high");
    EXPECT_EQ(m.issue, link);
    EXPECT_EQ(m.goal, goal);
    EXPECT_EQ(m.last_seq, last);
    auto row = *core::db::SessionStore(db_of(second)).get_session(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, "after");
    EXPECT_EQ(row->model, "m-2");
    EXPECT_EQ(row->effort, "high");
    EXPECT_EQ(row->issue, link);
  }
}

TEST_F(RehydrateTest, AChatWithoutAgentMessagesIsReadOnceForIt) {
  auto s = load("s-1");
  hub(s, ev::Notice{"info", "no answer yet"});
  EXPECT_EQ(s->last_agent_message(), std::nullopt);
  const auto cached = s->cached_agent_message();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, std::nullopt);
}

// Workspace rows that cannot be read stop the start-up at once: no chat is loaded and no row is written
// (a start-up without them would list chats of hidden workspaces as visible).
TEST_F(RehydrateTest, UnreadableWorkspacesStopTheStartUpBeforeAnyChat) {
  auto a = load("s-a");
  hub(a, ev::TurnStarted{"t1"});
  ASSERT_EQ(a->meta_copy().state, SessionState::running);
  ASSERT_TRUE(core::db::SessionStore(db).update_session(a->meta_copy()).ok());
  // Only the workspace listing reads this column; the chats' rows still read.
  ASSERT_TRUE(
      qz::testing::sql_beside(dir.path() / "qz.sqlite3", "ALTER TABLE workspace RENAME COLUMN hidden_at TO gone"));
  ASSERT_TRUE(core::db::SessionStore(db).list_sessions().ok());

  auto second = reopen();
  auto r = second->chats().table().rehydrate();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("no such column"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(second->chats().table().sessions().size(), 0u);
  EXPECT_TRUE(second->workspaces().list().empty());
  auto row = core::db::SessionStore(db_of(second)).get_session("s-a");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->state, SessionState::running);  // not rewritten as idle
}

TEST_F(RehydrateTest, NothingStored) {
  ASSERT_TRUE(engine->chats().table().rehydrate().ok());
  EXPECT_TRUE(engine->chats().table().sessions().size() == 0);
  EXPECT_EQ(
      rt::testing::LogCapture::get().count({"rehydrated sessions", "from_summary=0", "full_parse=0", "skipped=0"}), 1u);
}

TEST_F(RehydrateTest, TurnEndsKeepTheBootSummaryCurrent) {
  auto s = load("s-1");
  const fs::path sdir = engine->chats().table().session_dir("s-1");
  const fs::path ws = s->meta_copy().workspace_path;
  // Written in the background after a turn's end: waited for, however loaded the machine.
  auto summary_at = [&](std::uint64_t seq) {
    decltype(boot::read_summary(sdir, ws)) got;
    EXPECT_TRUE(eventually([&] {
      run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
      got = boot::read_summary(sdir, ws);
      return got && got->log.last_seq >= seq;
    }));
    return got;
  };
  hub(s, ev::TurnStarted{"t1"});
  hub(s, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"first"}}}});
  hub(s, ev::TurnCompleted{"t1", std::nullopt});
  auto one = summary_at(3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->log.last_seq, 3u);
  EXPECT_EQ(one->log.events_len, fs::file_size(sdir / "events.jsonl"));
  EXPECT_EQ(one->recovery.attention_seq, 3u);
  EXPECT_EQ(one->last_agent_message, "first");

  hub(s, ev::TurnStarted{"t2"});
  hub(s, ev::ApprovalRequested{command_approval("ap-1", "s-1")});
  hub(s, ev::TurnFailed{"t2", "boom", std::nullopt});
  auto two = summary_at(6);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->log.last_seq, 6u);
  EXPECT_EQ(two->recovery.pending.size(), 1u);
  EXPECT_EQ(two->last_agent_message, "first");
  EXPECT_FALSE(boot::read_summary(sdir, "/elsewhere"));  // written for another workspace

  // A summary ahead of the log is not extended but rebuilt from the start.
  auto ahead = *two;
  ahead.log.last_seq = 99;
  ahead.log.events_len = 1'000'000;
  ahead.last_agent_message = "stale";
  ASSERT_TRUE(boot::write_file(sdir, ahead).ok());
  auto cp = *s->log->checkpoint();
  ASSERT_TRUE(boot::try_refresh(sdir, ws, cp).ok());
  EXPECT_EQ(boot::read_summary(sdir, ws)->last_agent_message, "first");
  EXPECT_EQ(boot::read_summary(sdir, ws)->log, cp);

  // A checkpoint whose seq the log does not end at: refused, the stored summary stays.
  auto wrong = cp;
  wrong.last_seq = 7;
  auto r = boot::try_refresh(sdir, ws, wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("log tail"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(boot::read_summary(sdir, ws)->log, cp);
}

}  // namespace
}  // namespace qz::engine::testing
