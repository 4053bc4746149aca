// The table of loaded chats: listing and the rows of the session list, archive and delete (what they stop,
// detach and keep, on disk and in the database across a reopen), the exit stop, and the viewer flags.

#include <atomic>
#include <thread>

#include "common/blocked_thread.hpp"
#include "core/db/sqlite.hpp"
#include "core/paths.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;
using rt::testing::LogCapture;

// Fills four engine ports with one object, so calls made through different ports land in a single
// list and their order can be checked across ports.
struct TableServices : HarnessPort, CollabPort, TerminalsPort, SetupWaits {
  // Guards `calls`, which engine tasks append to, maybe on another thread than the test's. Tests
  // take it too when they read the list.
  std::mutex m;
  std::vector<std::string> calls;
  // Weak, because the engine is given this object through its ports: a shared pointer back could
  // keep both alive.
  std::weak_ptr<Engine> engine;
  // Starts at a count no test here reaches, so an expected 0 also proves that stop_runtimes() ran.
  std::size_t live_at_runtime_stop = 99;

  void note(std::string what) {
    std::lock_guard g(m);
    calls.push_back(std::move(what));
  }
  rt::awaitable<void> end_chat_terminals(std::string id) override {
    note("terminals " + id);
    co_return;
  }
  // Answers at once and leaves no note, so a wait for setup does not show up in the expected
  // lists.
  rt::awaitable<Result<void>> wait(std::string) override { co_return ok(); }
  void forget(const std::string& id) override { note("forget_setup " + id); }
  // The flag becomes part of the note, which lets a test tell "collab s-1 archived" from "collab
  // s-1 deleted".
  rt::awaitable<void> collab_chat_gone(std::string id, bool deleted) override {
    note("collab " + id + (deleted ? " deleted" : " archived"));
    co_return;
  }
  // Counts the chats that still have a live harness at the moment the runtimes are stopped. A
  // nonzero count means the engine stopped them too early.
  rt::awaitable<void> stop_runtimes() override {
    std::size_t live = 0;
    if (auto e = engine.lock()) {
      for (const auto& s : e->chats().table().sessions().chats()) live += s->live_copy() ? 1 : 0;
    }
    live_at_runtime_stop = live;
    note("runtimes");
    co_return;
  }
  rt::awaitable<void> close_peers() override {
    note("peers");
    co_return;
  }
};

class TableTest : public EngineTest {
 protected:
  // The base has already set up its fixture; open() then puts an engine with a database file and
  // the recording services in its place.
  TableTest() { open(std::chrono::milliseconds(5000)); }

  // May be called again for another busy timeout, the time SQLite waits on a locked database. It
  // replaces the services, the database handle and the engine, so chats must be loaded after it.
  void open(std::chrono::milliseconds busy) {
    svc = std::make_shared<TableServices>();
    ports.harness = svc;
    ports.collab = svc;
    ports.terminals = svc;
    ports.setups = svc;
    auto opened = core::db::Db::open(db_path(), busy);
    EXPECT_TRUE(opened.ok());
    db = *opened;
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    // Set last, since the engine needs its ports to be created. Until then the weak pointer is
    // empty.
    svc->engine = engine;
    fs::create_directories(dir.path() / "proj");
  }
  fs::path db_path() const { return dir.path() / "table.sqlite3"; }

  // Overwrites the creation time in the loaded record, so a test decides the list order instead of
  // the clock.
  SessionPtr load_at(const std::string& id, std::uint64_t created) {
    auto s = load(id);
    s->update_meta([&](auto& m) { m.created_at_ms = created; });
    return s;
  }

  // The stored row, read through a fresh connection to the same file.
  std::optional<SessionMeta> row_after_reopen(const std::string& id) {
    // Shadows the fixture's `db` on purpose of the check: what comes back is what reached the
    // file, not what the engine holds in memory. An empty result means there is no such row.
    auto db = core::db::Db::open(db_path());
    EXPECT_TRUE(db.ok());
    auto row = core::db::SessionStore(*db).get_session(id);
    EXPECT_TRUE(row.ok());
    return *row;
  }

  // Lines the subscriber's connection received, once at least `expected` came: the detached deliveries run
  // as tasks of their own, maybe on another worker than the test's.
  std::vector<std::string> drain(rt::Receiver<text::Line>& rx, std::size_t expected) {
    std::vector<std::string> out;
    // The result of the wait is dropped: if too few lines come, the caller's comparison shows what
    // did arrive.
    eventually([&] {
      while (auto l = rx.try_recv()) out.push_back(l->str());
      return out.size() >= expected;
    });
    // Lets remaining tasks run and then reads once more, so a line beyond the expected ones is
    // caught as well.
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
    while (auto l = rx.try_recv()) out.push_back(l->str());
    return out;
  }

  std::vector<std::string> ids(const std::vector<SessionMeta>& metas) {
    std::vector<std::string> out;
    for (const auto& m : metas) out.push_back(m.id);
    return out;
  }

  std::shared_ptr<TableServices> svc;
};

// Two chats share the creation time 10 and come in id order, s-b before s-d. Then follow s-c at
// 20, s-a at 30 and s-e at 40.
TEST_F(TableTest, ListingIsOldestFirstAndRowsLeaveHiddenChatsOut) {
  load_at("s-a", 30);
  load_at("s-b", 10);
  load_at("s-c", 20);
  load_at("s-d", 10);
  auto e = load_at("s-e", 40);
  e->update_meta([&](auto& m) {
    m.hidden_at = 5;
    m.model = "fake-1";
  });
  // The plain listing includes the hidden s-e; leaving hidden chats out is the work of
  // session_rows(false).
  EXPECT_EQ(ids(engine->chats().table().list_sessions()),
            (std::vector<std::string>{"s-b", "s-d", "s-c", "s-a", "s-e"}));

  // No workspace record: only the chat's own hidden flag counts.
  EXPECT_EQ(ids(engine->chats().table().session_rows(false)), (std::vector<std::string>{"s-b", "s-d", "s-c", "s-a"}));
  // The workspace was hidden at 20: chats started until then are put away with it, later ones stay.
  {
    const std::string path = (dir.path() / "proj").string();
    // The key is made from the same host and path the chats carry, which is how their rows find
    // this record.
    engine->workspaces().table().replace(WorkspaceInfo{workspace_key("local", path), "local", path, "Mine", 20});
  }
  // s-b and s-d at 10 and s-c at exactly 20 go with the workspace. s-a at 30 stays, while s-e at
  // 40 is still out through its own flag.
  EXPECT_EQ(ids(engine->chats().table().session_rows(false)), (std::vector<std::string>{"s-a"}));
  auto all = engine->chats().table().session_rows(true);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"s-b", "s-d", "s-c", "s-a", "s-e"}));
  // The last row is s-e, the chat given a model above.
  const auto& row = all.back();
  EXPECT_EQ(row.workspace_label, "Mine");
  EXPECT_EQ(row.workspace_hidden_at, 20u);
  EXPECT_EQ(row.model_label, "fake-1");
  ASSERT_TRUE(row.agent_info);
  EXPECT_EQ(row.agent_info->id, "claude");
  EXPECT_FALSE(row.agent_info->display_name.empty());
  EXPECT_FALSE(row.agent_info->icon_light);
  // Rows are presented copies: the loaded records stay as they were.
  EXPECT_FALSE(e->meta_copy().workspace_label);
}

// Gives the chat one of everything archive has to clear: a live harness, approvals, a process row
// and a subscriber. A second chat shows that others are left alone.
TEST_F(TableTest, ArchiveStopsTheChatDetachesItsViewersAndKeepsItsRowAndFolder) {
  auto s = load("s-1");
  load("s-2");
  go_live("s-1", s, "hang\n");
  {
    // Of the three approvals, a-1 is pending and a-3 orphaned for the archived chat, and both must
    // go. The orphaned a-2 belongs to s-2 and must stay.
    engine->approvals().book().put(command_approval("a-1", "s-1", "t-1"));
    engine->approvals().book().put_orphaned(command_approval("a-2", "s-2", "t-1"));
    engine->approvals().book().put_orphaned(command_approval("a-3", "s-1", "t-1"));
  }
  ASSERT_TRUE(core::db::ProcessStore(db).record_process("s-1", 4242, 4242, "h", 1).ok());
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(64);
  engine->subs()->register_subscription("sub", "s-1", false, 7, tx);
  // Read after the subscription is made, so that only later changes count. The check allows more
  // than one bump, as stopping the harness may add its own.
  auto version = engine->subs()->list_version();

  ASSERT_TRUE(archive_or_delete("archive", "s-1").ok());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  EXPECT_FALSE(s->live_copy());
  EXPECT_GE(adapter->stops(), 1);
  EXPECT_GE(engine->subs()->list_version(), version + 1);
  // Compares the whole list, so a second detached notice would fail here.
  EXPECT_EQ(drain(rx, 1), std::vector<std::string>{
                              R"({"method":"detached","params":{"subscription_id":"sub","reason":"session_gone"}})"});
  EXPECT_EQ(engine->subs()->size(), 0u);
  {
    EXPECT_EQ(engine->approvals().book().size(), 1u);
    EXPECT_TRUE(engine->approvals().book().find("a-2"));
    EXPECT_EQ(engine->approvals().book().orphaned(), (std::set<std::string, std::less<>>{"a-2"}));
  }
  auto procs = core::db::ProcessStore(db).list_processes();
  ASSERT_TRUE(procs.ok());
  EXPECT_TRUE(procs->empty());
  // Archive keeps the transcript on disk; the delete at the end of the test is what removes it.
  EXPECT_TRUE(fs::exists(engine->chats().table().session_dir("s-1") / "events.jsonl"));
  {
    std::lock_guard g(svc->m);
    // Fixes the order too: terminals end first, the setup is forgotten next, and the collab side
    // hears last.
    EXPECT_EQ(svc->calls, (std::vector<std::string>{"terminals s-1", "forget_setup s-1", "collab s-1 archived"}));
  }

  // The row says archived, also to the next daemon.
  auto row = row_after_reopen("s-1");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->archived);
  // The harness was live when the chat was archived, yet the stored row must not say it is still
  // at work.
  EXPECT_EQ(row->state, protocol::ids::SessionState::idle);

  // Archive looks for a loaded chat, and this one has left the table, so it is unknown although
  // its row remains. Delete, below, does find it.
  auto again = archive_or_delete("archive", "s-1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(EngineError::from(again.error()).debug(), "NotFound(\"unknown session s-1\")");

  // An archived chat can still be deleted: its row and folder go.
  ASSERT_TRUE(archive_or_delete("delete", "s-1").ok());
  EXPECT_FALSE(row_after_reopen("s-1"));
  EXPECT_FALSE(fs::exists(engine->chats().table().session_dir("s-1")));
  EXPECT_TRUE(row_after_reopen("s-2"));
  std::lock_guard g(svc->m);
  // The collab side is told of the delete too, though the chat was no longer loaded.
  EXPECT_EQ(svc->calls.back(), "collab s-1 deleted");
}

// Delete on a chat that is loaded and live, without an archive before it: the harness, subscriber,
// process row, folder and row all go in one call.
TEST_F(TableTest, DeleteRemovesALoadedChatEverywhere) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");
  ASSERT_TRUE(core::db::ProcessStore(db).record_process("s-1", 4242, 4242, "h", 1).ok());
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(64);
  engine->subs()->register_subscription("sub", "s-1", false, 7, tx);

  ASSERT_TRUE(archive_or_delete("delete", "s-1").ok());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  EXPECT_FALSE(s->live_copy());
  EXPECT_EQ(drain(rx, 1).size(), 1u);
  EXPECT_FALSE(fs::exists(engine->chats().table().session_dir("s-1")));
  EXPECT_FALSE(row_after_reopen("s-1"));
  EXPECT_TRUE(core::db::ProcessStore(db).list_processes()->empty());

  // Unlike after archive, no row is left to find, so a second delete answers NotFound.
  auto unknown = archive_or_delete("delete", "s-1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(EngineError::from(unknown.error()).debug(), "NotFound(\"unknown session s-1\")");

  // A folder already gone is nothing to report.
  LogCapture::get().clear();
  load("s-2");
  // Takes the folder away behind the engine's back. Delete must still succeed, drop the row and
  // log no warning.
  fs::remove_all(engine->chats().table().session_dir("s-2"));
  ASSERT_TRUE(archive_or_delete("delete", "s-2").ok());
  EXPECT_EQ(LogCapture::get().count({"removing session dir failed"}), 0u);
  EXPECT_FALSE(row_after_reopen("s-2"));
}

// A full disk refusing the row: archive and delete answer the failure and change nothing else (the chat
// keeps its transcript, its place in the list and, for archive, its running harness); once the disk has
// room they go through.
TEST_F(TableTest, ARowTheDatabaseRefusesLeavesTheChatWholeAndIsAnswered) {
  // A second connection to the same file. A trigger is part of the stored schema, so one made here
  // also acts on the engine's own writes.
  auto sql = core::db::sql::Connection::open(db_path().string());
  ASSERT_TRUE(sql.ok());
  auto a = load("s-1");
  go_live("s-1", a, "hang\n");
  hub(a, ev::Notice{"info", "kept"});
  // Made after the chat is loaded, live and written to, so the update it refuses is the one
  // archive makes. RAISE(ABORT) fails that statement with the given text, which must come through
  // in the answer.
  ASSERT_TRUE(
      sql->exec("CREATE TRIGGER refuse BEFORE UPDATE ON session BEGIN SELECT RAISE(ABORT, 'disk full'); END").ok());
  auto archived = archive_or_delete("archive", "s-1");
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(EngineError::from(archived.error()).kind, EngineError::Kind::Internal);
  EXPECT_TRUE(EngineError::from(archived.error()).message.starts_with("archiving s-1: "))
      << archived.error().to_string();
  EXPECT_NE(archived.error().to_string().find("disk full"), std::string::npos) << archived.error().to_string();
  // The same pointer, not an equal chat loaded again: the refused archive never took it out of the
  // table.
  EXPECT_EQ(engine->chats().table().get_daemon_session("s-1"), a);
  EXPECT_TRUE(a->live_copy());
  EXPECT_FALSE(a->meta_copy().archived);
  EXPECT_FALSE(row_after_reopen("s-1")->archived);
  ASSERT_TRUE(sql->exec("DROP TRIGGER refuse").ok());
  // The same call goes through once the trigger is gone, so the refusal left nothing behind that
  // blocks a retry.
  ASSERT_TRUE(archive_or_delete("archive", "s-1").ok());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  EXPECT_TRUE(row_after_reopen("s-1")->archived);

  auto b = load("s-2");
  hub(b, ev::Notice{"info", "kept"});
  // Refuses the removal of the row this time. The folder must therefore outlive the failed row
  // delete, or a chat that stays would have lost its transcript.
  ASSERT_TRUE(
      sql->exec("CREATE TRIGGER refuse BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'disk full'); END").ok());
  auto deleted = archive_or_delete("delete", "s-2");
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(EngineError::from(deleted.error()).message.starts_with("deleting s-2: ")) << deleted.error().to_string();
  EXPECT_EQ(engine->chats().table().get_daemon_session("s-2"), b);
  // One event, the notice sent above, is still in the log.
  EXPECT_EQ(b->log->read_since(0).size(), 1u);
  EXPECT_TRUE(fs::exists(engine->chats().table().session_dir("s-2") / "events.jsonl"));
  EXPECT_TRUE(row_after_reopen("s-2"));
  ASSERT_TRUE(sql->exec("DROP TRIGGER refuse").ok());
  ASSERT_TRUE(archive_or_delete("delete", "s-2").ok());
  EXPECT_FALSE(row_after_reopen("s-2"));
  EXPECT_FALSE(fs::exists(engine->chats().table().session_dir("s-2")));
}

// A process row the database keeps after archive is only a look at a gone process for the next start:
// archive still succeeds, and the failure is logged with the chat it belongs to. Delete removes the chat's
// rows together: refused, the chat stays.
TEST_F(TableTest, AProcessRowTheDatabaseKeepsIsLoggedByArchiveAndStopsDelete) {
  auto sql = core::db::sql::Connection::open(db_path().string());
  ASSERT_TRUE(sql.ok());
  // The trigger sits on the process table alone; session rows can still be updated and deleted.
  ASSERT_TRUE(
      sql->exec("CREATE TRIGGER refuse BEFORE DELETE ON process BEGIN SELECT RAISE(ABORT, 'disk full'); END").ok());
  LogCapture::get().clear();
  load("s-1");
  ASSERT_TRUE(core::db::ProcessStore(db).record_process("s-1", 4242, 4242, "h", 1).ok());
  EXPECT_TRUE(archive_or_delete("archive", "s-1").ok());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  // All the parts must appear in the same single log line: level, message, chat and the database's
  // reason.
  EXPECT_EQ(LogCapture::get().count({"WARN", "removing the process row failed", "session=s-1", "disk full"}), 1u);

  load("s-2");
  ASSERT_TRUE(core::db::ProcessStore(db).record_process("s-2", 4243, 4243, "h", 1).ok());
  EXPECT_FALSE(archive_or_delete("delete", "s-2").ok());
  EXPECT_TRUE(engine->chats().table().get_daemon_session("s-2"));
  // No trigger guards the session row, so finding it here shows that it was not removed on its own
  // when the process row was refused.
  EXPECT_TRUE(row_after_reopen("s-2"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "removing the chat's rows failed", "session=s-2", "disk full"}), 1u);
  // Two rows remain: the one s-1's archive could not remove and the one that stays with s-2.
  EXPECT_EQ(core::db::ProcessStore(db).list_processes()->size(), 2u);
  ASSERT_TRUE(sql->exec("DROP TRIGGER refuse").ok());
}

TEST_F(TableTest, DeletingAStoredRowWhoseIdIsNotAFolderNameRemovesNoFolderOutsideTheSessions) {
  // A row written before ids were checked: its id names a folder beside the sessions folder.
  SessionMeta m;
  m.id = "../victim";
  m.host_id = "local";
  m.workspace_path = (dir.path() / "proj").string();
  // Marked archived and never loaded, so delete has to find this chat through its stored row.
  m.archived = true;
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(m).ok());
  load("s-other");  // the sessions folder exists
  fs::create_directories(dir.path() / "victim");
  qz::testing::write_file(dir.path() / "victim" / "keep.txt", "precious");
  // Checks the premise: joined to the sessions folder, the id really leads to the victim folder.
  // Otherwise the test would pass without trying anything.
  ASSERT_EQ(fs::weakly_canonical(engine->chats().table().session_dir("../victim")),
            fs::weakly_canonical(dir.path() / "victim"));

  // The delete itself succeeds and drops the row; it is the folder that is left alone.
  ASSERT_TRUE(archive_or_delete("delete", "../victim").ok());
  EXPECT_FALSE(row_after_reopen("../victim"));
  EXPECT_EQ(qz::testing::read_file(dir.path() / "victim" / "keep.txt"), "precious");
}

// Three live chats and one idle, then the exit stop. The count taken inside stop_runtimes() shows
// that no harness was live by then.
TEST_F(TableTest, ShutdownStopsEveryHarnessBeforeTheRuntimesAndThePeers) {
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  for (const char* id : {"s-1", "s-2", "s-3"}) {
    auto s = load(id);
    go_live(id, s, "hang\n");
    // go_live() leaves the newest adapter in the fixture's member, so each is kept here before the
    // next chat replaces it.
    adapters.push_back(adapter);
  }
  load("s-4");  // not live: nothing to stop
  auto e = engine;
  run([e]() -> rt::awaitable<void> {
    auto op = e->shutdown();
    co_await std::move(op);
  });
  EXPECT_EQ(svc->live_at_runtime_stop, 0u);
  for (auto& a : adapters) EXPECT_GE(a->stops(), 1);
  // The exit stop does not unload the chats: all four are still listed.
  EXPECT_EQ(engine->chats().table().list_sessions().size(), 4u);
  std::lock_guard g(svc->m);
  // The full list, so no chat's terminals, setup or collab notice was touched on the way out.
  EXPECT_EQ(svc->calls, (std::vector<std::string>{"runtimes", "peers"}));
}

TEST_F(TableTest, ViewerFlagsAreStoredAndEachCallBumpsTheListOnce) {
  auto s = load("s-1");
  auto step = [&](const Result<void>& r) { ASSERT_TRUE(r.ok()) << r.error().to_string(); };
  auto version = engine->subs()->list_version();
  // Asks for exactly one bump since the last check and then moves the baseline, so it must follow
  // every successful call.
  auto bumped = [&] {
    auto now = engine->subs()->list_version();
    EXPECT_EQ(now, version + 1);
    version = now;
  };
  // With no time given, the flag takes the current one. It is checked to lie between this reading
  // and one made after the call.
  const auto before = core::now_ms();
  step(engine->chats().table().set_hidden("s-1", true, std::nullopt));
  bumped();
  auto hidden = s->meta_copy().hidden_at;
  ASSERT_TRUE(hidden);
  EXPECT_GE(*hidden, before);
  EXPECT_LE(*hidden, core::now_ms());
  // Hiding a hidden chat again with a time of its own replaces the stored one: 5 is kept as given.
  step(engine->chats().table().set_hidden("s-1", true, 5));
  bumped();
  EXPECT_EQ(s->meta_copy().hidden_at, 5u);
  EXPECT_EQ(row_after_reopen("s-1")->hidden_at, 5u);
  step(engine->chats().table().set_hidden("s-1", false, std::nullopt));
  bumped();
  EXPECT_FALSE(s->meta_copy().hidden_at);

  step(engine->chats().table().set_pinned("s-1", true));
  bumped();
  auto first = s->meta_copy().pinned_at;
  // Pinning a pinned chat stamps it anew and still bumps the list. The later stamp may equal the
  // first, as both calls can fall within one millisecond.
  step(engine->chats().table().set_pinned("s-1", true));
  bumped();
  auto second = s->meta_copy().pinned_at;
  ASSERT_TRUE(first && second);
  EXPECT_GE(*first, before);
  EXPECT_GE(*second, *first);
  EXPECT_EQ(row_after_reopen("s-1")->pinned_at, second);
  step(engine->chats().table().set_pinned("s-1", false));
  bumped();

  // Seqs are stored as given, smaller ones too.
  step(engine->chats().table().set_last_seen("s-1", 10));
  bumped();
  step(engine->chats().table().set_last_seen("s-1", 3));
  bumped();
  step(engine->chats().table().set_reviewed("s-1", 7));
  bumped();
  step(engine->chats().table().set_reviewed("s-1", 2));
  bumped();
  auto meta = s->meta_copy();
  EXPECT_EQ(meta.last_seen_seq, 3u);
  EXPECT_EQ(meta.reviewed_seq, 2u);
  auto row = row_after_reopen("s-1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->hidden_at);
  EXPECT_FALSE(row->pinned_at);
  EXPECT_EQ(row->last_seen_seq, 3u);
  EXPECT_EQ(row->reviewed_seq, 2u);

  // A viewer value goes to the row and the record as one step among the chat's row writers: while another
  // writer holds the row, it waits, so two calls at once cannot leave the row and the record apart.
  std::thread later;
  {
    // The test plays the other writer by holding the chat's row mutex itself.
    std::lock_guard busy(SessionLocksForTests::row(*s));
    // Zero until the thread has started; atomic, since the thread writes it while the test polls
    // it.
    std::atomic<pid_t> writer{0};
    later = std::thread([&] {
      writer = qz::testing::thread_id();
      step(engine->chats().table().set_last_seen("s-1", 42));
    });
    // The call has looked the chat up and sleeps on its row mutex.
    EXPECT_TRUE(
        eventually([&] { return writer != 0 && qz::testing::blocked_on(writer, SessionLocksForTests::row(*s)); }));
    // Neither side has moved yet: the call takes the mutex before it writes the row or the record.
    EXPECT_EQ(row_after_reopen("s-1")->last_seen_seq, 3u);
    EXPECT_EQ(s->meta_copy().last_seen_seq, 3u);
  }
  // Joined after the block has given up the row mutex. A join inside it would wait forever on a
  // thread that waits for that mutex.
  later.join();
  bumped();
  EXPECT_EQ(row_after_reopen("s-1")->last_seen_seq, 42u);
  EXPECT_EQ(s->meta_copy().last_seen_seq, 42u);

  // Refusals change nothing; a hidden_at without hiding is refused before the chat is looked for.
  auto pointless = engine->chats().table().set_hidden("s-404", false, 5);
  ASSERT_FALSE(pointless.ok());
  EXPECT_EQ(EngineError::from(pointless.error()).kind, EngineError::Kind::InvalidParams);
  EXPECT_EQ(EngineError::from(pointless.error()).message, "hidden_at is only meaningful with hidden: true");
  // Four setters, one answer: an unknown chat is NotFound whichever flag is asked for.
  for (const auto& r :
       {engine->chats().table().set_hidden("s-404", true, std::nullopt),
        engine->chats().table().set_pinned("s-404", true), engine->chats().table().set_last_seen("s-404", 1),
        engine->chats().table().set_reviewed("s-404", 1)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(EngineError::from(r.error()).debug(), "NotFound(\"unknown session s-404\")");
  }
  // Still the version of the last successful call, so none of the five refused calls bumped the
  // list.
  EXPECT_EQ(engine->subs()->list_version(), version);
}

TEST_F(TableTest, AViewerFlagTheDatabaseRefusesChangesNothing) {
  // Opens the engine anew with a 30 ms busy timeout, so the refused write fails soon instead of
  // after five seconds. It comes before load(), as the chat must belong to this engine.
  open(std::chrono::milliseconds(30));
  auto s = load("s-1");
  auto holder = core::db::sql::Connection::open(db_path().string());
  ASSERT_TRUE(holder.ok());
  // BEGIN IMMEDIATE takes SQLite's write lock, and the open transaction keeps it until the
  // ROLLBACK, so the engine's write runs into its timeout.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; UPDATE session SET title = 'held'").ok());
  auto version = engine->subs()->list_version();
  auto r = engine->chats().table().set_last_seen("s-1", 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(EngineError::from(r.error()).kind, EngineError::Kind::Internal);
  EXPECT_TRUE(EngineError::from(r.error()).message.starts_with("persisting viewer state: ")) << r.error().to_string();
  // The record in memory must not run ahead of the row: with the write refused, the value stays
  // unset and the list version unmoved.
  EXPECT_FALSE(s->meta_copy().last_seen_seq);
  EXPECT_EQ(engine->subs()->list_version(), version);
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
}

}  // namespace
}  // namespace qz::engine::testing

namespace qz::engine::testing {
namespace {

// Many chats put at once land as put one after the other would leave them: in id order beside those loaded
// already, a repeated id holding the later chat.
TEST_F(EngineTest, ChatsPutAtOnceLandAsPutOneAfterTheOther) {
  // These chats have no log: the test looks at the table's bookkeeping and never writes to them.
  auto chat = [&](const char* id) {
    SessionMeta m;
    m.id = id;
    return std::make_shared<DaemonSession>(ex(), m, nullptr, checkouts::SessionWork::for_folder("/w"));
  };
  SessionTable table;
  const SessionPtr b_old = chat("b"), d = chat("d");
  table.put("b", b_old);
  table.put("d", d);
  const SessionPtr c = chat("c"), a_first = chat("a"), b_new = chat("b"), a_last = chat("a"), e = chat("e");
  // Covers both kinds of repeat: "b" replaces a chat put earlier, and "a" comes twice in the
  // batch, where the later one wins.
  table.put_each({{"c", c}, {"a", a_first}, {"b", b_new}, {"e", e}, {"a", a_last}});
  const std::vector<std::pair<std::string, SessionPtr>> want = {
      {"a", a_last}, {"b", b_new}, {"c", c}, {"d", d}, {"e", e}};
  // The chats are compared by pointer, so a_first in place of a_last would fail although their ids
  // are equal. Two chats and a batch of five entries make five, not seven.
  EXPECT_EQ(table.entries(), want);
  EXPECT_EQ(table.find("a"), a_last);
  EXPECT_EQ(table.size(), 5u);
}

// Sends a file change and an approval request whose diffs carry no file header, then compares what
// the subscriber's channel got with what the log kept.
TEST_F(EngineTest, SubscribersGetPresentedItemsAndDiffsWhileTheLogKeepsTheHarnessForm) {
  namespace items = protocol::items;
  auto s = load("s-1");
  auto [tx, rx] = rt::Mpsc<text::Line>::channel(64);
  engine->subs()->register_subscription("sub", "s-1", false, 1, tx);
  // The diff is just "+hello". The subscriber must get it with a "diff --git" header made from the
  // path src/a.txt.
  hub(s, ev::ItemCompleted{"i-1", items::FileChange{"src/a.txt", {}, items::UnifiedDiff{"+hello\n", false}, true}});
  protocol::approvals::ApprovalRequest req;
  req.id = "a-1";
  req.session = "s-1";
  req.turn = "t-1";
  // The same for a diff inside an approval: its header has to come from the subject's own path,
  // src/b.txt.
  req.subject = protocol::approvals::FileWriteSubject{"src/b.txt", items::UnifiedDiff{"-old\n+new\n", false}};
  hub(s, ev::ApprovalRequested{req});
  // Delivery runs in tasks of its own, so they get their turn before the channel is emptied.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  std::vector<std::string> lines;
  while (auto l = rx.try_recv()) lines.push_back(l->str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("diff --git a/src/a.txt b/src/a.txt"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("diff --git a/src/b.txt b/src/b.txt"), std::string::npos) << lines[1];
  // The header belongs to the presented copy. Finding it in the log would mean the stored event
  // had been changed on its way to the subscriber.
  for (const auto& e : logged(s)) EXPECT_EQ(e.to_json().find("diff --git"), std::string::npos);
}

}  // namespace
}  // namespace qz::engine::testing
